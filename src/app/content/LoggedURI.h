#pragma once

#include <string>
#include <string_view>

namespace folivar {

// `uri` as a log line shows it: cut after 300 characters, since a data: URI may hold a whole page.
inline std::string loggedURI(std::string_view uri) {
    constexpr std::size_t limit = 300;
    std::string shown(uri.substr(0, limit));
    // Appended rather than added with +: GCC 12 warns wrongly (array-bounds) on that once inlined.
    if (uri.size() > limit) shown.append("...");
    return shown;
}

}  // namespace folivar
