/*
 * Turns replies and pushes into script source text. Values go through jsonText, which first walks
 * the whole tree with isWritable and serializes only when its numbers and texts can be written;
 * error text is quoted character by character instead. A reply puts null in place of an unwritable
 * result, while an unwritable push yields no script at all.
 */
#include "app/content/ScriptCall.h"

#include "core/bridge/BridgeParameters.h"

#include <boost/json/serialize.hpp>

#include <cmath>

namespace folivar {

namespace {

// Recurses into arrays and objects and stops at the first bad part, so one NaN deep inside makes
// the whole value unwritable. Null, booleans and integers pass.
bool isWritable(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::double_: return std::isfinite(value.get_double());
        case boost::json::kind::string: return BridgeParameters::isValidUTF8(value.get_string());
        case boost::json::kind::array:
            for (const auto& element : value.get_array()) {
                if (!isWritable(element)) return false;
            }
            return true;
        case boost::json::kind::object:
            for (const auto& member : value.get_object()) {
                if (!BridgeParameters::isValidUTF8(member.key()) || !isWritable(member.value())) return false;
            }
            return true;
        default: return true;
    }
}

}  // namespace

std::string ScriptCall::respond(std::int64_t id, const std::optional<std::string>& error,
                                const std::optional<boost::json::value>& result) {
    // An error that is present but empty becomes '' and so stays distinct from no error.
    std::string errorPart = error ? singleQuotedLiteral(*error) : "null";
    std::optional<std::string> resultPart = result ? jsonText(*result) : std::nullopt;
    return "window.folivar._respond(" + std::to_string(id) + ", " + errorPart + ", " +
           resultPart.value_or("null") + ");";
}

std::optional<std::string> ScriptCall::push(const boost::json::object& message) {
    auto json = jsonText(message);
    if (!json) return std::nullopt;
    return "window.folivar._onPush(" + *json + ");";
}

std::string ScriptCall::singleQuotedLiteral(std::string_view text) {
    // U+2028 and U+2029 in UTF-8.
    static constexpr std::string_view lineSeparator = "\xE2\x80\xA8";
    static constexpr std::string_view paragraphSeparator = "\xE2\x80\xA9";
    std::string literal = "'";
    // Room for the text and its two quotes; escapes make the literal grow past it.
    literal.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        std::string_view rest = text.substr(i);
        if (c == '\\') {
            literal += "\\\\";
        } else if (c == '\'') {
            literal += "\\'";
        } else if (c == '\n') {
            literal += "\\n";
        } else if (c == '\r') {
            literal += "\\r";
        } else if (rest.starts_with(lineSeparator)) {
            // Older script engines take a raw U+2028 or U+2029 as a line end, which would break
            // the literal.
            literal += "\\u2028";
            // The separator is three bytes long: two are skipped here and one by the loop's own
            // step.
            i += 2;
        } else if (rest.starts_with(paragraphSeparator)) {
            literal += "\\u2029";
            i += 2;
        } else {
            literal += c;
        }
    }
    literal += '\'';
    return literal;
}

std::optional<std::string> ScriptCall::jsonText(const boost::json::value& value) {
    if (!isWritable(value)) return std::nullopt;
    return boost::json::serialize(value);
}

}  // namespace folivar
