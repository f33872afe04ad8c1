/*
 * Reads typed fields out of a JSON object: lookups go through member, and the readers turn a
 * missing field into keyNotFound and a wrong type into typeMismatch, both carrying the field's
 * name.
 */
#include "core/json/JSONRecordFields.h"

namespace folivar::jsonRecordFields {

// The result refers into `json`, which must outlive it.
const JSONObject& requireObject(const JSONValue& json) {
    const JSONObject* object = json.objectValue();
    if (!object) throw JSONDecodingError(JSONDecodingError::Kind::typeMismatch, "", "Expected an object");
    return *object;
}

// The pointer leads into `object` and holds only while that is alive and unchanged.
const JSONValue* member(const JSONObject& object, std::string_view key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

[[noreturn]] void throwKeyNotFound(std::string_view key) {
    throw JSONDecodingError(JSONDecodingError::Kind::keyNotFound, std::string(key),
                            "No value associated with key \"" + std::string(key) + "\"");
}

[[noreturn]] void throwTypeMismatch(std::string_view key, std::string_view expected) {
    throw JSONDecodingError(JSONDecodingError::Kind::typeMismatch, std::string(key),
                            "Expected " + std::string(expected) + " for key \"" + std::string(key) + "\"");
}

// A field that is present but null counts as a type mismatch here, not as missing.
std::string requiredString(const JSONObject& object, std::string_view key) {
    const JSONValue* value = member(object, key);
    if (!value) throwKeyNotFound(key);
    const std::string* text = value->stringValue();
    if (!text) throwTypeMismatch(key, "a string");
    return *text;
}

std::optional<std::string> optionalString(const JSONObject& object, std::string_view key) {
    const JSONValue* value = member(object, key);
    if (!value || value->isNull()) return std::nullopt;
    const std::string* text = value->stringValue();
    // A value of another type is an error, not "not given"; an empty string is returned as a given
    // value.
    if (!text) throwTypeMismatch(key, "a string");
    return *text;
}

}  // namespace folivar::jsonRecordFields
