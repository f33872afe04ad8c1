#include "app/auth/ClaimText.h"

#include <utf8proc.h>

#include <vector>

namespace folivar::claimText {

namespace {

constexpr utf8proc_int32_t replacementCharacter = 0xFFFD;
constexpr utf8proc_int32_t ellipsis = 0x2026;

bool isShown(utf8proc_int32_t codepoint) {
    switch (utf8proc_category(codepoint)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
        return false;
    default:
        return true;
    }
}

void appendCodepoint(std::string& text, utf8proc_int32_t codepoint) {
    utf8proc_uint8_t encoded[4];
    const utf8proc_ssize_t length = utf8proc_encode_char(codepoint, encoded);
    text.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

}  // namespace

std::string oneLine(std::string_view claim) {
    std::vector<utf8proc_int32_t> kept;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(claim.data());
    auto remaining = static_cast<utf8proc_ssize_t>(claim.size());
    // One character past the limit is enough to know the text is cut.
    while (remaining > 0 && kept.size() <= maxLength) {
        utf8proc_int32_t codepoint = 0;
        utf8proc_ssize_t used = utf8proc_iterate(bytes, remaining, &codepoint);
        if (used <= 0) {
            codepoint = replacementCharacter;
            used = 1;
        }
        if (isShown(codepoint)) kept.push_back(codepoint);
        bytes += used;
        remaining -= used;
    }
    if (kept.size() > maxLength) {
        kept.resize(maxLength - 1);
        kept.push_back(ellipsis);
    }
    std::string text;
    text.reserve(kept.size());
    for (utf8proc_int32_t codepoint : kept) appendCodepoint(text, codepoint);
    return text;
}

}  // namespace folivar::claimText
