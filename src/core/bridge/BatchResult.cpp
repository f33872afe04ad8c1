/*
 * Turns a batch step's outcome into a JSON object and back, strict about "ok" and lenient about a
 * missing error.
 */
#include "core/bridge/BatchResult.h"

#include "core/json/JSONRecordFields.h"

namespace folivar {

using namespace jsonRecordFields;

JSONValue BatchResult::toJSON() const {
    JSONObject object;
    object.emplace("ok", ok);
    if (error) object.emplace("error", *error);
    return object;
}

BatchResult BatchResult::fromJSON(const JSONValue& json) {
    const JSONObject& object = requireObject(json);
    const JSONValue* okValue = member(object, "ok");
    if (!okValue) throwKeyNotFound("ok");
    std::optional<bool> ok = okValue->boolValue();
    // An "ok" that is present but no boolean is told apart from a missing one.
    if (!ok) throwTypeMismatch("ok", "a boolean");
    return {*ok, optionalString(object, "error")};
}

}  // namespace folivar
