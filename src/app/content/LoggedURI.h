#pragma once

#include <string>
#include <string_view>

namespace folivar {

// `uri` as a log line shows it: cut after 300 characters, since a data: URI may hold a whole page.
inline std::string loggedURI(std::string_view uri) {
    constexpr std::size_t limit = 300;
    if (uri.size() <= limit) return std::string(uri);
    return std::string(uri.substr(0, limit)) + "...";
}

}  // namespace folivar
