#pragma once

#include "core/storage/StoreKeyError.h"
#include "platform/Error.h"

#include <string>

namespace folivar {

// The error the bridge reports to pages.
// message() is the fixed English text a page finally sees.
class BridgeError : public Error {
public:
    enum class Kind {
        unknownMessageType,
        missingParameter,
        invalidParameter,
        storeNotFound,
        documentNotFound,
        operationFailed,
        storeAccessDenied,
    };

    static BridgeError unknownMessageType(std::string type);
    static BridgeError missingParameter(std::string name);
    static BridgeError invalidParameter(std::string name, std::string reason);
    static BridgeError storeNotFound(std::string storeId);
    static BridgeError documentNotFound(std::string key);
    static BridgeError operationFailed(std::string detail);
    static BridgeError storeAccessDenied(std::string storeId);
    // The case a page receives for a store's refusal of a key; the message stays the same.
    static BridgeError from(const StoreKeyError& refusal);

    Kind kind() const { return kind_; }
    // The case's text (type, name, store id, key or detail).
    const std::string& payload() const { return payload_; }
    // The reason of invalidParameter; empty for the other cases.
    const std::string& reason() const { return reason_; }

    std::string message() const override;
    std::string diagnostic() const override;

private:
    BridgeError(Kind kind, std::string payload, std::string reason = {})
        : kind_(kind), payload_(std::move(payload)), reason_(std::move(reason)) {}

    Kind kind_;
    std::string payload_;
    std::string reason_;
};

}  // namespace folivar
