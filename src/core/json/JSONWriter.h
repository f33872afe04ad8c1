#pragma once

#include "core/json/JSONValue.h"

#include <string>

namespace folivar::jsonWriter {

// JSONValue::encode: compact JSON text, with its errors.
std::string encode(const JSONValue& value);
// JSONValue::checkEncodable: encode's errors, without the text.
void checkEncodable(const JSONValue& value);

}  // namespace folivar::jsonWriter
