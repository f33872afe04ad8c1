/*
 * Decides from the spelling whether a number is exactly -2^63, by reducing it to significant
 * digits and a power of ten and comparing both.
 */
#include "core/json/JSONNumbers.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace folivar::jsonNumbers {

bool denotesMinimumInteger(std::string_view text) {
    if (text.empty() || text.front() != '-') return false;
    std::size_t at = 1;
    std::string digits;
    std::int64_t exponent = 0;
    auto isDigit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    for (; isDigit(at); ++at) digits += text[at];
    if (at < text.size() && text[at] == '.') {
        for (++at; isDigit(at); ++at) {
            digits += text[at];
            --exponent;
        }
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        const bool negative = at < text.size() && text[at] == '-';
        // The sign is skipped by hand because from_chars does not accept a plus.
        if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
        std::int64_t written = 0;
        const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), written);
        // An exponent too large for an int64 also ends here as false.
        if (error != std::errc() || end != text.data() + text.size()) return false;
        exponent += negative ? -written : written;
    } else if (at != text.size()) {
        return false;
    }
    // With nothing but zeros the search gives npos, and min turns that into erasing them all.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    // "-9.2233720368547758080e18" arrives with exponent -19 + 18 = -1; dropping its last zero
    // makes it 0, a match.
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    return digits == "9223372036854775808" && exponent == 0;
}

}  // namespace folivar::jsonNumbers
