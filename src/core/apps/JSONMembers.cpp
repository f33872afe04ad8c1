/*
 * Reads members of a JSON object by key and insists on their kind. The typed readers go through
 * required(), which throws keyNotFound when find() has nothing, and then throw typeMismatch when
 * the value is of another kind. Objects and arrays come back as references into the caller's JSON
 * value, which must outlive them, while strings and integers are returned as copies.
 */
#include "core/apps/JSONMembers.h"

namespace folivar::jsonMembers {

namespace {

using Kind = JSONDecodingError::Kind;

// Never returns, so the callers can dereference their pointer right after the null check.
[[noreturn]] void missing(std::string_view key) {
    throw JSONDecodingError(Kind::keyNotFound, std::string(key), "Missing member \"" + std::string(key) + "\"");
}

[[noreturn]] void mistyped(std::string_view key, std::string_view kind) {
    throw JSONDecodingError(Kind::typeMismatch, std::string(key),
                            "Member \"" + std::string(key) + "\" is not " + std::string(kind));
}

const JSONValue& required(const JSONObject& object, std::string_view key) {
    const JSONValue* value = find(object, key);
    if (!value) missing(key);
    return *value;
}

}  // namespace

const JSONObject& object(const JSONValue& value, std::string_view what) {
    const JSONObject* result = value.objectValue();
    if (!result) throw JSONDecodingError(Kind::typeMismatch, "", std::string(what) + " is not a JSON object");
    return *result;
}

const JSONValue* find(const JSONObject& object, std::string_view key) {
    auto found = object.find(key);
    // The pointer leads into `object` and is good only as long as that member stays in place.
    return found != object.end() && !found->second.isNull() ? &found->second : nullptr;
}

std::string requiredString(const JSONObject& object, std::string_view key) {
    const std::string* text = required(object, key).stringValue();
    if (!text) mistyped(key, "a string");
    return *text;
}

std::optional<std::string> optionalString(const JSONObject& object, std::string_view key) {
    // Only absence is optional: {"a": null} gives nothing, while {"a": 5} still throws
    // typeMismatch in requiredString().
    if (!find(object, key)) return std::nullopt;
    return requiredString(object, key);
}

std::int64_t requiredInteger(const JSONObject& object, std::string_view key) {
    auto number = required(object, key).intValue();
    if (!number) mistyped(key, "an integer");
    return *number;
}

const JSONArray& requiredArray(const JSONObject& object, std::string_view key) {
    const JSONArray* array = required(object, key).arrayValue();
    if (!array) mistyped(key, "an array");
    return *array;
}

}  // namespace folivar::jsonMembers
