#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <set>
#include <string>
#include <vector>

namespace folivar {

// The synced part of a store's metadata, kept in its "_meta" document: the display name and
// the tags, without duplicates and in ascending code-point order.
struct SyncedStoreMetadata {
    std::string name;
    std::vector<std::string> tags;

    SyncedStoreMetadata() = default;
    SyncedStoreMetadata(std::string name, const std::set<std::string>& tags);

    // The JSON record {"name": text, "tags": [text, ...]}; both members required.
    // fromJSON throws MetadataDecodingError (StoreMetadata.h) when either is missing or mistyped.
    static SyncedStoreMetadata fromJSON(const boost::json::value& json);
    boost::json::object toJSON() const;

    bool operator==(const SyncedStoreMetadata&) const = default;
};

}  // namespace folivar
