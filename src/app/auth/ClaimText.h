#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace folivar::claimText {

// The most characters a claim is shown with: the length an e-mail address can have.
constexpr std::size_t maxLength = 254;

// A claim of a sign-in token (its e-mail, its subject) as one line of plain data. The token
// is not verified here, so whoever made it wrote the claim: controls, format characters (every
// bidirectional mark, embedding, override and isolate among them) and line and paragraph
// separators are dropped, bytes that are not UTF-8 become U+FFFD, and a longer text is cut to
// maxLength characters, its last one an ellipsis.
std::string oneLine(std::string_view claim);

}  // namespace folivar::claimText
