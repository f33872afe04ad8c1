#pragma once

#include "core/json/JSONValue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folivar::jsonMembers {

// Typed reads of the members of a decoded JSON object (manifests, the registry index).
// A member that is JSON null counts as absent. A missing required member or a member of
// the wrong kind throws JSONDecodingError naming the member.

// The object itself; throws when `value` is not an object. `what` names it in the message.
const JSONObject& object(const JSONValue& value, std::string_view what);

// The member, or null when absent or JSON null.
const JSONValue* find(const JSONObject& object, std::string_view key);

std::string requiredString(const JSONObject& object, std::string_view key);
std::optional<std::string> optionalString(const JSONObject& object, std::string_view key);
std::int64_t requiredInteger(const JSONObject& object, std::string_view key);
const JSONArray& requiredArray(const JSONObject& object, std::string_view key);

}  // namespace folivar::jsonMembers
