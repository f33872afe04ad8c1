/*
 * Looks up parameters in a JSON payload and hands them back typed, or throws a BridgeError that
 * tells a missing key from an unusable value. Control runs from member(), which finds the raw
 * value, through a form check, to a conversion that relies on that check. The required text
 * readers build on the optional ones and turn nullopt into missingParameter, while query() takes a
 * lenient path on which a bad prefix or filter simply drops out. No call changes the payload, so
 * reads can come in any order.
 */
#include "core/bridge/BridgeParameters.h"

#include <utf8proc.h>

#include <algorithm>

namespace folivar {

namespace {

// Stands in for a payload that is not an object, so payload_ is never null and lookups need no
// check of their own.
const boost::json::object kEmptyPayload;

bool isText(const boost::json::value& value) {
    return value.is_string() && BridgeParameters::isValidUTF8(value.get_string());
}

// An empty array passes, so [] reads as a list that is present but has no texts.
bool isTextList(const boost::json::value& value) {
    if (!value.is_array()) return false;
    for (const auto& element : value.get_array()) {
        if (!isText(element)) return false;
    }
    return true;
}

// Text, or a list of only texts, of which some is not valid UTF-8: the form a parameter asks
// for, with text in it that cannot be read as text.
bool holdsInvalidText(const boost::json::value& value) {
    if (value.is_string()) return !isText(value);
    if (!value.is_array()) return false;
    const auto& array = value.get_array();
    // A mixed list has the wrong form rather than bad text: [1, bad text] gives false here and
    // ends up as absent, while [good text, bad text] gives true and is refused as invalid.
    const bool allStrings = std::all_of(array.begin(), array.end(), [](const auto& e) { return e.is_string(); });
    return allStrings && !isTextList(value);
}

bool isDictionaryValue(const boost::json::value& value) {
    return value.is_object() && BridgeParameters::isDictionary(value.get_object());
}

bool isObjectList(const boost::json::value& value) {
    if (!value.is_array()) return false;
    for (const auto& element : value.get_array()) {
        if (!element.is_object()) return false;
    }
    return true;
}

// Callers must have checked the array with isTextList() first, because get_string() does not
// convert other kinds.
std::vector<std::string> toTextList(const boost::json::array& array) {
    std::vector<std::string> texts;
    texts.reserve(array.size());
    for (const auto& element : array) texts.emplace_back(element.get_string());
    return texts;
}

// Why a value cannot be stored as it is.
enum class Unstorable { no, notText, tooDeep };

// `depth` counts the arrays and objects around `value`, as JSONValue::from does.
Unstorable unstorableAt(const boost::json::value& value, int depth) {
    // The walk stops at the first problem in document order, so a value with both kinds of problem
    // reports whichever comes first.
    switch (value.kind()) {
        case boost::json::kind::string:
            return BridgeParameters::isValidUTF8(value.get_string()) ? Unstorable::no : Unstorable::notText;
        case boost::json::kind::array:
            // Only containers use up depth: if the limit were 2, [[1]] would pass, with arrays at
            // depths 0 and 1, but [[[]]] would fail at depth 2 although the innermost array is
            // empty. Testing before the loop also bounds this function's own recursion.
            if (depth >= JSONValue::kMaxDepth) return Unstorable::tooDeep;
            for (const auto& element : value.get_array()) {
                if (auto problem = unstorableAt(element, depth + 1); problem != Unstorable::no) return problem;
            }
            return Unstorable::no;
        case boost::json::kind::object:
            if (depth >= JSONValue::kMaxDepth) return Unstorable::tooDeep;
            for (const auto& member : value.get_object()) {
                if (!BridgeParameters::isValidUTF8(member.key())) return Unstorable::notText;
                if (auto problem = unstorableAt(member.value(), depth + 1); problem != Unstorable::no) return problem;
            }
            return Unstorable::no;
        default: return Unstorable::no;
    }
}

}  // namespace

BridgeParameters::BridgeParameters(const boost::json::value& payload)
    : payload_(payload.is_object() ? &payload.get_object() : &kEmptyPayload) {}

const boost::json::value* BridgeParameters::member(std::string_view key) const { return payload_->if_contains(key); }

std::string BridgeParameters::text(std::string_view key) const {
    // Invalid text has already thrown inside this call, so an empty result means the key is absent
    // or its value has another form.
    auto found = optionalText(key);
    if (!found) throw BridgeError::missingParameter(std::string(key));
    return std::move(*found);
}

std::vector<std::string> BridgeParameters::textList(std::string_view key) const {
    auto found = optionalTextList(key);
    if (!found) throw BridgeError::missingParameter(std::string(key));
    return std::move(*found);
}

const boost::json::array& BridgeParameters::objectList(std::string_view key) const {
    const auto* found = member(key);
    // The reference returned below points into the payload itself, so it must not be used after
    // the payload is gone.
    if (!found || !isObjectList(*found)) throw BridgeError::missingParameter(std::string(key));
    return found->get_array();
}

JSONValue BridgeParameters::value(std::string_view key) const {
    const auto* found = member(key);
    if (!found) throw BridgeError::missingParameter(std::string(key));
    // A member that is JSON null is found and passes this check, so null is returned as a value
    // and not reported as missing.
    switch (unstorableAt(*found, 0)) {
        case Unstorable::tooDeep: throw nestedTooDeep(key);
        case Unstorable::notText: throw invalidText(key);
        case Unstorable::no: break;
    }
    return JSONValue::from(*found);
}

std::optional<std::string> BridgeParameters::optionalText(std::string_view key) const {
    const auto* found = member(key);
    // This has to come before lenientText(), which gives nullopt for invalid text and would make
    // it look like an absent key.
    if (found && holdsInvalidText(*found)) throw invalidText(key);
    return lenientText(key);
}

std::optional<std::string> BridgeParameters::lenientText(std::string_view key) const {
    const auto* found = member(key);
    if (!found || !isText(*found)) return std::nullopt;
    return std::string(found->get_string());
}

std::optional<std::vector<std::string>> BridgeParameters::optionalTextList(std::string_view key) const {
    const auto* found = member(key);
    if (found && holdsInvalidText(*found)) throw invalidText(key);
    if (!found || !isTextList(*found)) return std::nullopt;
    return toTextList(found->get_array());
}

std::optional<JSONValue> BridgeParameters::optionalValue(std::string_view key) const {
    const auto* found = member(key);
    if (!found || unstorableAt(*found, 0) != Unstorable::no) return std::nullopt;
    return JSONValue::from(*found);
}

ScanQuery BridgeParameters::query() const {
    ScanQuery query;
    const auto* found = member("query");
    if (!found || !found->is_object()) return query;
    const BridgeParameters inner(*found);
    query.prefix = inner.lenientText("prefix");
    // The object check comes first so that objectValue() below has something to dereference. A
    // filter that fails a check leaves query.filter unset and does not affect the prefix already
    // read.
    if (const auto* filter = inner.member("filter");
        filter && isDictionaryValue(*filter) && unstorableAt(*filter, 0) == Unstorable::no) {
        query.filter = std::move(*JSONValue::from(*filter).objectValue());
    }
    return query;
}

BridgeError BridgeParameters::nestedTooDeep(std::string_view key) {
    auto reason = "nested deeper than " + std::to_string(JSONValue::kMaxDepth) + " levels of arrays and objects";
    return BridgeError::invalidParameter(std::string(key), std::move(reason));
}

BridgeError BridgeParameters::invalidText(std::string_view key) {
    return BridgeError::invalidParameter(std::string(key), "holds text that is not valid Unicode");
}

bool BridgeParameters::isValidUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto remaining = static_cast<utf8proc_ssize_t>(text.size());
    // For the bytes 61 C3 A9, the first is skipped as ASCII, then one decode takes the other two
    // and remaining reaches 0. Empty text never enters the loop and is valid.
    while (remaining > 0) {
        // ASCII needs no decoding, and is most of what pages send.
        if (*bytes < 0x80) {
            ++bytes;
            --remaining;
            continue;
        }
        utf8proc_int32_t codepoint = 0;
        const auto length = utf8proc_iterate(bytes, remaining, &codepoint);
        // A negative length is a decoding error, such as a sequence cut off by the end of the
        // text; refusing zero as well guarantees that each pass moves forward.
        if (length <= 0) return false;
        bytes += length;
        remaining -= length;
    }
    return true;
}

bool BridgeParameters::isDictionary(const boost::json::object& object) {
    for (const auto& member : object) {
        if (!isValidUTF8(member.key())) return false;
    }
    return true;
}

}  // namespace folivar
