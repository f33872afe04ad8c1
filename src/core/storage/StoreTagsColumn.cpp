/*
 * Stores a set of tags as one text value and reads it back, all or nothing: a single element of
 * the wrong type discards the whole list.
 */
#include "core/storage/StoreTagsColumn.h"

#include "platform/Base64.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string_view>

namespace folivar {

std::string StoreTagsColumn::encode(const std::set<std::string>& tags) {
    boost::json::array array;
    // The set iterates in sorted order, so equal sets give the same text.
    for (const auto& tag : tags) array.emplace_back(tag);
    return Base64::encode(boost::json::serialize(array));
}

std::set<std::string> StoreTagsColumn::decode(const std::string& column) {
    const auto bytes = Base64::decode(column);
    if (!bytes) return {};
    // With an error code, parse reports malformed text here instead of throwing.
    boost::system::error_code error;
    const auto json = boost::json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                                         error);
    if (error || !json.is_array()) return {};
    std::set<std::string> tags;
    for (const auto& element : json.get_array()) {
        if (!element.is_string()) return {};
        tags.emplace(element.get_string());
    }
    return tags;
}

}  // namespace folivar
