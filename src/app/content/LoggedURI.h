#pragma once

#include <string>
#include <string_view>

namespace folivar {

// `uri` as a log line may show it: control characters replaced by spaces, so the line stays one
// line, and cut after 300 characters (a data: URI may be a whole page).
inline std::string loggedURI(std::string_view uri) {
    constexpr std::size_t limit = 300;
    std::string shown(uri.substr(0, limit));
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    if (uri.size() > limit) shown += "...";
    return shown;
}

}  // namespace folivar
