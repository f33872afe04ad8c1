#pragma once

#include "core/json/JSONValue.h"

#include <string_view>

namespace folivar::jsonDecoder {

// JSONValue::decode: one value from JSON text, with its errors.
JSONValue decode(std::string_view json);

}  // namespace folivar::jsonDecoder
