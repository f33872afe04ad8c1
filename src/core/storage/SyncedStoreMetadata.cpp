/*
 * Converts the synced name and tags to and from JSON, passing tags through a set on the way in, so
 * that two records with the same tags compare equal whatever order the JSON listed them in.
 */
#include "core/storage/SyncedStoreMetadata.h"

#include "core/storage/StoreMetadata.h"

#include <boost/json/array.hpp>

namespace folivar {

SyncedStoreMetadata::SyncedStoreMetadata(std::string name, const std::set<std::string>& tags)
    // std::set<std::string> orders by unsigned bytes, which for UTF-8 is code-point order.
    : name(std::move(name)), tags(tags.begin(), tags.end()) {}

// Members other than the two read here are ignored, so they do not survive a round trip through
// toJSON.
SyncedStoreMetadata SyncedStoreMetadata::fromJSON(const boost::json::value& json) {
    const auto* object = json.if_object();
    if (!object) throw MetadataDecodingError("synced metadata is not a JSON object");
    const auto* name = object->if_contains("name");
    if (!name || !name->is_string()) throw MetadataDecodingError("member \"name\" is missing or not a string");
    const auto* tags = object->if_contains("tags");
    if (!tags || !tags->is_array()) throw MetadataDecodingError("member \"tags\" is missing or not an array");
    // The set drops repeats and sorts: ["b", "a", "b"] becomes a, b without an error.
    std::set<std::string> tagSet;
    for (const auto& tag : tags->get_array()) {
        if (!tag.is_string()) throw MetadataDecodingError("member \"tags\" holds a value that is not a string");
        tagSet.emplace(tag.get_string());
    }
    return SyncedStoreMetadata(std::string(name->get_string()), tagSet);
}

boost::json::object SyncedStoreMetadata::toJSON() const {
    boost::json::array tagArray;
    for (const auto& tag : tags) tagArray.emplace_back(tag);
    return boost::json::object{{"name", name}, {"tags", std::move(tagArray)}};
}

}  // namespace folivar
