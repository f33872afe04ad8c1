#pragma once

#include <string>
#include <string_view>

namespace folivar::unicodeText {

// The locale-independent Unicode lower-case mapping of every code point. Text that is not
// UTF-8 is lower-cased in ASCII only.
std::string lowercased(std::string_view text);

// The canonical composition (NFC) of `text`; text that is not UTF-8 is returned unchanged.
// Byte order of two NFC strings is the order of their code points.
std::string canonicalComposition(std::string_view text);

}  // namespace folivar::unicodeText
