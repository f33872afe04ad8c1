#pragma once

#include "core/json/JSONValue.h"

#include <optional>
#include <string>

namespace folivar {

// One step of a batch: set(storeId, key, value) or delete(storeId, key).
struct BatchOperation {
    enum class Kind { set, delete_ };

    Kind kind = Kind::set;
    std::string storeId;
    std::string key;
    JSONValue value;  // set only; null for delete

    static BatchOperation set(std::string storeId, std::string key, JSONValue value);
    static BatchOperation delete_(std::string storeId, std::string key);

    // {"op": "set" | "delete", "storeId", "key", and "value" for set only}.
    JSONValue toJSON() const;
    // Reads "op", "storeId" and "key" as strings, then "value" when op is "set"; any other
    // op fails with "Unknown operation: " followed by the op. Throws JSONDecodingError.
    static BatchOperation fromJSON(const JSONValue& json);

    friend bool operator==(const BatchOperation&, const BatchOperation&) = default;
};

}  // namespace folivar
