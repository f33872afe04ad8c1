#pragma once

#include "core/json/JSONValue.h"

#include <optional>
#include <string>

namespace folivar {

// The outcome of one batch step.
struct BatchResult {
    bool ok = true;
    std::optional<std::string> error;

    static BatchResult success() { return {true, std::nullopt}; }
    static BatchResult failure(std::string message) { return {false, std::move(message)}; }

    // {"ok": bool, "error": string}, "error" omitted when absent.
    JSONValue toJSON() const;
    static BatchResult fromJSON(const JSONValue& json);

    friend bool operator==(const BatchResult&, const BatchResult&) = default;
};

}  // namespace folivar
