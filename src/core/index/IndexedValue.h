#pragma once

#include "core/json/JSONValue.h"

#include <optional>
#include <string>

namespace folivar {

// A value as an index row holds it: its string member "type" (when the value is an object
// that has one) and the whole value as compact JSON text.
struct IndexedValue {
    std::optional<std::string> type;
    std::string data;

    // Throws JSONEncodingError as JSONValue::encode() does.
    static IndexedValue of(const JSONValue& value);
};

}  // namespace folivar
