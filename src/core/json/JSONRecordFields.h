#pragma once

#include "core/json/JSONValue.h"

#include <optional>
#include <string>
#include <string_view>

// Typed reads of the fields of a record written as a JSON object (scan queries, batch steps).
// Failures throw JSONDecodingError naming the field.
namespace folivar::jsonRecordFields {

const JSONObject& requireObject(const JSONValue& json);
// The field, or null when absent; JSON null is returned as it is.
const JSONValue* member(const JSONObject& object, std::string_view key);

[[noreturn]] void throwKeyNotFound(std::string_view key);
[[noreturn]] void throwTypeMismatch(std::string_view key, std::string_view expected);

std::string requiredString(const JSONObject& object, std::string_view key);
// Absent and null both mean "not given".
std::optional<std::string> optionalString(const JSONObject& object, std::string_view key);

}  // namespace folivar::jsonRecordFields
