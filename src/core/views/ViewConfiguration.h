#pragma once

#include "core/json/JSONValue.h"
#include "core/storage/StoreMetadata.h"

#include <boost/json/object.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace folivar {

// One view: an installed app shown with a store selection expression, an optional write store
// and a free configuration for the page. A plain value with three forms: this record, the
// stored form kept under "view:<id>" in the system store, and the page form handed to pages.
//
// Identity is the id alone: two records with the same id are equal (and hash alike) whatever
// their other fields.
struct ViewConfiguration {
    std::string id;
    std::string appId;
    std::string name;
    std::string stores;
    std::optional<std::string> writeStoreId;
    JSONObject config;
    Timestamp createdAt;

    // {"id", "appId", "name", "stores", "config", "createdAt" (whole milliseconds since 1970)},
    // plus "writeStoreId" only when a write store is set.
    JSONValue toJSONValue() const;
    // The same seven keys for the page, "writeStoreId" always present (null without a write
    // store), config values in untyped form.
    boost::json::object toDictionary() const;

    // The record of a stored value, or nothing when the value is not an object or one of "id",
    // "appId", "name" and "stores" is missing or not text. Lenient elsewhere: a "writeStoreId"
    // that is not text means no write store, a "config" that is not an object an empty one, and
    // a "createdAt" that is not a number the current time (a number beyond the clock's range
    // reads as the clock's first or last instant).
    static std::optional<ViewConfiguration> from(const JSONValue& value);

    friend bool operator==(const ViewConfiguration& a, const ViewConfiguration& b) { return a.id == b.id; }
};

}  // namespace folivar

template <>
struct std::hash<folivar::ViewConfiguration> {
    std::size_t operator()(const folivar::ViewConfiguration& view) const noexcept {
        return std::hash<std::string>{}(view.id);
    }
};
