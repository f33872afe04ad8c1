/*
 * Encodes a JSONValue by walking the tree and feeding it piece by piece to a JSONTextWriter, which
 * places the commas. A second walk visits the tree with the same depth count but produces no text.
 * Both start at depth 0 and throw on the way down, so a failed encode drops its partial text with
 * the local string.
 */
#include "core/json/JSONWriter.h"

#include "core/json/JSONTextWriter.h"

namespace folivar::jsonWriter {
namespace {

// The depth passed in counts the open containers, including the one about to start: 512 passes,
// 513 throws.
void checkDepth(int depth) {
    if (depth > JSONValue::kMaxDepth) throw JSONEncodingError("JSON value nested too deeply to encode");
}

void write(JSONTextWriter& out, const JSONValue& value, int depth) {
    switch (value.kind()) {
        case JSONValue::Kind::bool_: out.boolean(*value.boolValue()); break;
        case JSONValue::Kind::int_: out.integer(*value.intValue()); break;
        case JSONValue::Kind::double_: out.number(std::get<double>(value.storage())); break;
        case JSONValue::Kind::string: out.string(*value.stringValue()); break;
        case JSONValue::Kind::array:
            // For [[1]] the outer array is checked as 1 and the inner one as 2; the number inside
            // opens nothing and needs no depth check.
            checkDepth(depth + 1);
            out.beginArray();
            for (const auto& element : *value.arrayValue()) write(out, element, depth + 1);
            out.endArray();
            break;
        case JSONValue::Kind::object:
            checkDepth(depth + 1);
            out.beginObject();
            for (const auto& [key, member] : *value.objectValue()) {
                out.key(key);
                write(out, member, depth + 1);
            }
            out.endObject();
            break;
        case JSONValue::Kind::null: out.null(); break;
    }
}

void check(const JSONValue& value, int depth) {
    switch (value.kind()) {
        case JSONValue::Kind::double_: JSONTextWriter::checkFinite(std::get<double>(value.storage())); break;
        case JSONValue::Kind::array:
            checkDepth(depth + 1);
            for (const auto& element : *value.arrayValue()) check(element, depth + 1);
            break;
        case JSONValue::Kind::object:
            checkDepth(depth + 1);
            // Member names are not examined, since bad UTF-8 in them is replaced when written, not
            // refused.
            for (const auto& [key, member] : *value.objectValue()) check(member, depth + 1);
            break;
        default: break;
    }
}

}  // namespace

std::string encode(const JSONValue& value) {
    std::string out;
    JSONTextWriter writer(out);
    write(writer, value, 0);
    return out;
}

void checkEncodable(const JSONValue& value) { check(value, 0); }

}  // namespace folivar::jsonWriter
