#pragma once

#include "core/json/JSONValue.h"

#include <cmath>
#include <cstdint>
#include <string_view>

// How numbers become values, shared by the text decoder and the host conversion: a number
// is an int or a double by its value, not its spelling.
namespace folivar::jsonNumbers {

// 2^63 as a double: integral doubles in [-2^63, 2^63) fit in an int64.
inline constexpr double kTwoTo63 = 9223372036854775808.0;

inline JSONValue fromDouble(double value) {
    if (value >= -kTwoTo63 && value < kTwoTo63 && std::trunc(value) == value) {
        return JSONValue(static_cast<std::int64_t>(value));
    }
    return JSONValue(value);
}

// Whether JSON number text stands for exactly -2^63, however it is spelt ("-9223372036854775808",
// "-9.223372036854775808e18"). Numbers just below the int64 range round to that same double, so
// only the text tells them apart.
bool denotesMinimumInteger(std::string_view text);

}  // namespace folivar::jsonNumbers
