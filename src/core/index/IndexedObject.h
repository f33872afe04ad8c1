#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace folivar {

// One row of a store's index: the key, the value's string member "type" (when the value is
// an object that has one), the whole value as compact JSON text, and the time of the last
// upsert in whole milliseconds since 1970.
struct IndexedObject {
    std::string key;
    std::optional<std::string> type;
    std::string data;
    std::int64_t updatedAt = 0;

    friend bool operator==(const IndexedObject&, const IndexedObject&) = default;
};

}  // namespace folivar
