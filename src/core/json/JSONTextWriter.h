#pragma once

#include "core/json/JSONValue.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace folivar {

// Writes compact JSON text: a whole JSONValue (what JSONValue::encode() gives), or piece by
// piece, so a caller walking another form of a value (a CRDT document) writes the same text
// without building a JSONValue first. A piecewise caller keeps the pieces in order (a key
// before each member, ends matching begins) and bounds the nesting; commas are placed here.
// Strings are written as valid UTF-8: a byte that starts no valid sequence becomes U+FFFD.
// number() throws JSONEncodingError for a NaN or an infinity, having written nothing of it;
// value() also for nesting deeper than JSONValue::kMaxDepth.
//
// The small pieces are defined here so that a walk over millions of values inlines them.
class JSONTextWriter {
public:
    explicit JSONTextWriter(std::string& out) : out_(out) {}

    void value(const JSONValue& value) { write(value, 0); }

    void null() { scalar("null"); }
    void boolean(bool value) { scalar(value ? "true" : "false"); }
    void integer(std::int64_t value) {
        char buffer[24];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        scalar(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
    }
    void number(double value);
    void string(std::string_view text) {
        separate();
        writeString(text);
        afterValue_ = true;
    }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    void beginObject() { open('{'); }
    void key(std::string_view name) {
        separate();
        writeString(name);
        out_ += ':';
        afterValue_ = false;
    }
    void endObject() { close('}'); }

    // Throws what value() would throw for `value`, without writing anything.
    static void checkEncodable(const JSONValue& value) { check(value, 0); }

private:
    // A comma when a value or member came before at this level.
    void separate() {
        if (afterValue_) out_ += ',';
    }
    void scalar(std::string_view text) {
        separate();
        out_ += text;
        afterValue_ = true;
    }
    void open(char bracket) {
        separate();
        out_ += bracket;
        afterValue_ = false;
    }
    void close(char bracket) {
        out_ += bracket;
        afterValue_ = true;
    }
    void write(const JSONValue& value, int depth);
    static void check(const JSONValue& value, int depth);
    static void checkFinite(double value);
    void writeString(std::string_view text);
    void writeEscape(unsigned char c);

    std::string& out_;
    // Whether the last piece ended a value (so the next value or key needs a comma first).
    bool afterValue_ = false;
};

}  // namespace folivar
