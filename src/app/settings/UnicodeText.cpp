/*
 * Lower-cases and composes UTF-8 text through utf8proc. The two functions are independent and hold
 * no state, and each has a fallback for malformed input instead of reporting an error.
 */
#include "app/settings/UnicodeText.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace folivar::unicodeText {

namespace {

const utf8proc_uint8_t* bytesOf(std::string_view text) { return reinterpret_cast<const utf8proc_uint8_t*>(text.data()); }

// Compares ranges instead of calling tolower(), so the C locale has no influence and bytes above
// 0x7F stay as they are.
std::string asciiLowercased(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return result;
}

}  // namespace

std::string lowercased(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    auto size = static_cast<utf8proc_ssize_t>(text.size());
    for (utf8proc_ssize_t position = 0; position < size;) {
        utf8proc_int32_t codepoint = 0;
        auto used = utf8proc_iterate(bytesOf(text) + position, size - position, &codepoint);
        // Malformed input discards the partial result and restarts on the whole text, so an "É"
        // before a bad byte keeps its case.
        if (used <= 0) return asciiLowercased(text);
        utf8proc_uint8_t encoded[4];
        // The length can change: U+023A takes two bytes, its lower case U+2C65 three.
        auto length = utf8proc_encode_char(utf8proc_tolower(codepoint), encoded);
        result.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
        position += used;
    }
    return result;
}

std::string canonicalComposition(std::string_view text) {
    utf8proc_uint8_t* composed = nullptr;
    auto length = utf8proc_map(bytesOf(text), static_cast<utf8proc_ssize_t>(text.size()), &composed,
                               static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (length < 0) return std::string(text);
    // utf8proc_map() allocates the buffer with malloc(), so it must be released with free().
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(composed, &std::free);
    return std::string(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(length));
}

}  // namespace folivar::unicodeText
