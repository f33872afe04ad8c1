#pragma once

#include <set>
#include <string>

namespace folivar {

// The `tags` column of the store registry: a JSON array of the tags, as base64 of its UTF-8
// text.
class StoreTagsColumn {
public:
    static std::string encode(const std::set<std::string>& tags);
    // An empty set when the column is not base64 of a JSON array of strings.
    static std::set<std::string> decode(const std::string& column);
};

}  // namespace folivar
