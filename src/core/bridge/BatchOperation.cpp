/*
 * Builds the steps of a batch and converts them to and from JSON objects. The two factories fix
 * which fields a step carries, and fromJSON() ends in one of them, so a delete read from JSON has
 * a null value just like one built in code.
 */
#include "core/bridge/BatchOperation.h"

#include "core/json/JSONRecordFields.h"

namespace folivar {

using namespace jsonRecordFields;

BatchOperation BatchOperation::set(std::string storeId, std::string key, JSONValue value) {
    return {Kind::set, std::move(storeId), std::move(key), std::move(value)};
}

BatchOperation BatchOperation::delete_(std::string storeId, std::string key) {
    return {Kind::delete_, std::move(storeId), std::move(key), JSONValue()};
}

JSONValue BatchOperation::toJSON() const {
    JSONObject object;
    object.emplace("op", kind == Kind::set ? "set" : "delete");
    object.emplace("storeId", storeId);
    object.emplace("key", key);
    // Left out for a delete, so its null value is not mistaken for a null to be stored.
    if (kind == Kind::set) object.emplace("value", value);
    return object;
}

BatchOperation BatchOperation::fromJSON(const JSONValue& json) {
    const JSONObject& object = requireObject(json);
    // The three strings are read before the operation is judged, so an unknown op without
    // "storeId" fails over "storeId" first.
    std::string op = requiredString(object, "op");
    std::string storeId = requiredString(object, "storeId");
    std::string key = requiredString(object, "key");
    if (op == "set") {
        const JSONValue* value = member(object, "value");
        if (!value) throwKeyNotFound("value");
        return set(std::move(storeId), std::move(key), *value);
    }
    // A "value" member sent along with a delete is not looked at.
    if (op == "delete") return delete_(std::move(storeId), std::move(key));
    throw JSONDecodingError(JSONDecodingError::Kind::dataCorrupted, "op", "Unknown operation: " + op);
}

}  // namespace folivar
