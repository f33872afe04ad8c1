#pragma once

#include "core/json/JSONValue.h"

#include <string_view>

// Strings and member names compare as Unicode text: canonically equivalent forms are equal.
namespace folivar::jsonTextEquality {

bool equalText(std::string_view a, std::string_view b);
// Same member names (as Unicode text) with equal values.
bool equalObjects(const JSONObject& a, const JSONObject& b);

}  // namespace folivar::jsonTextEquality
