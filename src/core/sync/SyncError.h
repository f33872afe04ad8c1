#pragma once

#include "platform/Error.h"

#include <string>

namespace folivar {

// Failures of the sync engine. message() is the fixed English text callers show or log.
class SyncError : public Error {
public:
    enum class Kind { storeNotFound, sharingError, notConnected, notAuthenticated, encodingError, invalidURL };

    static SyncError storeNotFound(std::string storeId) { return SyncError(Kind::storeNotFound, std::move(storeId)); }
    static SyncError sharingError(std::string message) { return SyncError(Kind::sharingError, std::move(message)); }
    static SyncError notConnected() { return SyncError(Kind::notConnected); }
    static SyncError notAuthenticated() { return SyncError(Kind::notAuthenticated); }
    static SyncError encodingError() { return SyncError(Kind::encodingError); }
    static SyncError invalidURL() { return SyncError(Kind::invalidURL); }

    Kind kind() const { return kind_; }
    // The store id of storeNotFound, the message of sharingError; empty otherwise.
    const std::string& payload() const { return payload_; }

    std::string message() const override;
    std::string diagnostic() const override;

private:
    explicit SyncError(Kind kind, std::string payload = {}) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::string payload_;
};

}  // namespace folivar
