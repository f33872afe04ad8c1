#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace folivar {

// A point in time (creation times of stores).
using Timestamp = std::chrono::system_clock::time_point;

// A metadata.json (or other JSON record) that lacks a required member, has a member of the
// wrong JSON type, or is not JSON at all.
class MetadataDecodingError : public std::runtime_error {
public:
    explicit MetadataDecodingError(const std::string& what) : std::runtime_error(what) {}
};

// The description of one store, as the registry lists it and as its folder's metadata.json
// holds it. A plain value; the creation time has three external encodings:
//   metadata.json   seconds since 2001-01-01 00:00:00 UTC, a double with its fraction
//   page dictionary whole milliseconds since 1970 (fraction cut off towards zero)
//   platform.sqlite whole milliseconds since 1970 (same conversion as the page form)
struct StoreMetadata {
    std::string id;
    std::string name;
    std::set<std::string> tags;
    bool isOfflineOnly = false;
    Timestamp createdAt;
    std::optional<std::string> ownerUserId;

    // Reads the metadata.json object: "id", "name", "tags" and "createdAt" required,
    // "isOfflineOnly" and "ownerUserId" optional (absent or null), unknown members ignored.
    // Throws MetadataDecodingError on a missing required member or any member of the wrong type.
    static StoreMetadata fromJSON(const boost::json::value& json);
    // Parses metadata.json text and reads it as above; text that is not JSON fails the same way.
    static StoreMetadata decode(std::string_view text);

    // The metadata.json object: every member always, "ownerUserId" only when present.
    boost::json::object toJSON() const;
    // toJSON() as compact JSON text.
    std::string encode() const;

    // The five-entry dictionary handed to pages (no owner).
    boost::json::object toDictionary() const;

    static double secondsSince2001(Timestamp time);
    static Timestamp fromSecondsSince2001(double seconds);
    static std::int64_t millisecondsSince1970(Timestamp time);
    static Timestamp fromMillisecondsSince1970(std::int64_t milliseconds);
};

}  // namespace folivar
