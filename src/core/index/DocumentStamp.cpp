/*
 * Converts between a list of heads and its comma-joined text; an empty list becomes empty text and
 * back.
 */
#include "core/index/DocumentStamp.h"

#include <string_view>

namespace folivar {

std::string DocumentStamp::joinHeads(const std::vector<std::string>& heads) {
    std::string text;
    for (const auto& head : heads) {
        if (!text.empty()) text += ',';
        text += head;
    }
    return text;
}

std::vector<std::string> DocumentStamp::headList() const {
    std::vector<std::string> list;
    std::string_view rest = heads;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        list.emplace_back(rest.substr(0, comma));
        // The last head has no comma after it: "a,b" yields a, then b, and stops here.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return list;
}

}  // namespace folivar
