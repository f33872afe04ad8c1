#include "core/json/JSONTextWriter.h"

#include "core/json/JSONEncodingError.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace folivar {
namespace {

// Index of the first byte at or after `i` that needs a look (a control character, a
// quote, a backslash or a non-ASCII byte), checking eight bytes at a time.
std::size_t skipPlainBytes(const char* data, std::size_t size, std::size_t i) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    auto hasZeroByte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        std::uint64_t special = (word & kHighs)                    // non-ASCII
                                | ((word - kOnes * 0x20) & ~word & kHighs)  // below 0x20
                                | hasZeroByte(word ^ (kOnes * '"')) | hasZeroByte(word ^ (kOnes * '\\'));
        if (special) break;
    }
    for (; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
    }
    return i;
}

// Length of the valid UTF-8 sequence at `p` (lead byte >= 0x80), or 0 for a stray
// continuation byte, an overlong form, a surrogate, a value above U+10FFFF or a cut-off
// sequence.
std::size_t validSequenceLength(const char* p, std::size_t available) {
    auto byte = [p](std::size_t i) { return static_cast<unsigned char>(p[i]); };
    auto continuation = [&](std::size_t i) { return i < available && (byte(i) & 0xC0) == 0x80; };
    unsigned char lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (available < 3 || !continuation(1) || !continuation(2)) return 0;
        if (lead == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
        if (lead == 0xED && byte(1) > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (available < 4 || !continuation(1) || !continuation(2) || !continuation(3)) return 0;
        if (lead == 0xF0 && byte(1) < 0x90) return 0;  // overlong
        if (lead == 0xF4 && byte(1) > 0x8F) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// Growing by doubling, a long text that overflows the buffer would leave up to half of a
// buffer of its size unused (a 50 MB text in a 100 MB buffer): such a text gets the room it
// needs, and a little more for what follows, at once.
void makeRoomForLongText(std::string& out, std::size_t size) {
    constexpr std::size_t kLong = std::size_t{1} << 20;
    const std::size_t needed = out.size() + size + 2;
    if (size >= kLong && needed > out.capacity()) out.reserve(needed + needed / 16);
}

void checkDepth(int depth) {
    if (depth > JSONValue::kMaxDepth) throw JSONEncodingError("JSON value nested too deeply to encode");
}

}  // namespace

// Flattened: left to itself GCC keeps std::string::push_back a call for each comma, quote and
// bracket here, which made encoding about 20% slower than with everything inlined.
[[gnu::flatten]] void JSONTextWriter::write(const JSONValue& value, int depth) {
    switch (value.kind()) {
        case JSONValue::Kind::bool_: boolean(*value.boolValue()); break;
        case JSONValue::Kind::int_: integer(*value.intValue()); break;
        case JSONValue::Kind::double_: number(std::get<double>(value.storage())); break;
        case JSONValue::Kind::string: string(*value.stringValue()); break;
        case JSONValue::Kind::array:
            checkDepth(depth + 1);
            beginArray();
            for (const auto& element : *value.arrayValue()) write(element, depth + 1);
            endArray();
            break;
        case JSONValue::Kind::object:
            checkDepth(depth + 1);
            beginObject();
            for (const auto& [name, member] : *value.objectValue()) {
                key(name);
                write(member, depth + 1);
            }
            endObject();
            break;
        case JSONValue::Kind::null: null(); break;
    }
}

void JSONTextWriter::check(const JSONValue& value, int depth) {
    switch (value.kind()) {
        case JSONValue::Kind::double_: checkFinite(std::get<double>(value.storage())); break;
        case JSONValue::Kind::array:
            checkDepth(depth + 1);
            for (const auto& element : *value.arrayValue()) check(element, depth + 1);
            break;
        case JSONValue::Kind::object:
            checkDepth(depth + 1);
            for (const auto& [name, member] : *value.objectValue()) check(member, depth + 1);
            break;
        default: break;
    }
}

void JSONTextWriter::number(double value) {
    checkFinite(value);
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);  // shortest round trip
    scalar(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

void JSONTextWriter::checkFinite(double value) {
    if (!std::isfinite(value)) {
        throw JSONEncodingError(std::string("Unable to encode the non-finite number ") +
                                (std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf") + " in JSON");
    }
}

void JSONTextWriter::writeString(std::string_view text) {
    const char* data = text.data();
    const std::size_t size = text.size();
    makeRoomForLongText(out_, size);
    out_ += '"';
    std::size_t runStart = 0;
    std::size_t i = 0;
    while (i < size) {
        i = skipPlainBytes(data, size, i);
        if (i == size) break;
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c >= 0x80) {
            if (std::size_t length = validSequenceLength(data + i, size - i)) {
                i += length;
                continue;
            }
            out_.append(data + runStart, i - runStart);
            out_ += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
        } else {
            out_.append(data + runStart, i - runStart);
            writeEscape(c);
        }
        runStart = ++i;
    }
    out_.append(data + runStart, size - runStart);
    out_ += '"';
}

void JSONTextWriter::writeEscape(unsigned char c) {
    switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default: {
            static constexpr char kDigits[] = "0123456789abcdef";
            char escape[] = {'\\', 'u', '0', '0', kDigits[c >> 4], kDigits[c & 0x0F]};
            out_.append(escape, sizeof escape);
        }
    }
}

}  // namespace folivar
