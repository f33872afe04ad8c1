#pragma once

#include "core/json/JSONValue.h"

#include <optional>
#include <string>

namespace folivar {

// The key prefix and field filter of a scan or subscription. Not validated. In the filter,
// "type" is matched against the index's type column and every other entry by equality with
// the same-named member of the stored object.
struct ScanQuery {
    std::optional<std::string> prefix;
    std::optional<JSONObject> filter;

    // {"prefix": ..., "filter": {...}}, absent fields omitted.
    JSONValue toJSON() const;
    // Absent or null members give absent fields; throws JSONDecodingError otherwise.
    static ScanQuery fromJSON(const JSONValue& json);

    friend bool operator==(const ScanQuery&, const ScanQuery&) = default;
};

}  // namespace folivar
