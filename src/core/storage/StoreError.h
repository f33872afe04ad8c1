#pragma once

#include "platform/Error.h"

#include <string>

namespace folivar {

// Failures of the store registry: a store that cannot be found or opened, metadata that does
// not describe a store, a store id that cannot name a store folder (empty, "." or "..", or
// holding "/" or NUL), and the refusal to delete the system store.
class StoreError : public Error {
public:
    enum class Kind { storeNotFound, invalidMetadata, invalidStoreId, systemStoreNotDeletable };

    static StoreError storeNotFound(std::string storeId) { return {Kind::storeNotFound, std::move(storeId)}; }
    static StoreError invalidMetadata() { return {Kind::invalidMetadata, {}}; }
    static StoreError invalidStoreId(std::string storeId) { return {Kind::invalidStoreId, std::move(storeId)}; }
    static StoreError systemStoreNotDeletable() { return {Kind::systemStoreNotDeletable, "_system"}; }

    Kind kind() const { return kind_; }
    // The store id concerned; empty for invalidMetadata.
    const std::string& storeId() const { return storeId_; }

    std::string message() const override;
    std::string diagnostic() const override;

private:
    StoreError(Kind kind, std::string storeId) : kind_(kind), storeId_(std::move(storeId)) {}

    Kind kind_;
    std::string storeId_;
};

}  // namespace folivar
