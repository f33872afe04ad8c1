#pragma once

#include "platform/Error.h"

#include <string>

namespace folivar {

// A data folder that cannot be used: a user id that cannot name a namespace folder (empty, "."
// or "..", or holding "/" or NUL), or a root data folder another process holds (DataFolderLock).
class DataDirectoryError : public Error {
public:
    enum class Kind { invalidUserId, inUse };

    static DataDirectoryError invalidUserId(std::string userId) {
        return DataDirectoryError(Kind::invalidUserId, std::move(userId));
    }
    static DataDirectoryError inUse(std::string folder) { return DataDirectoryError(Kind::inUse, std::move(folder)); }

    Kind kind() const { return kind_; }
    // The user id of invalidUserId.
    const std::string& userId() const { return payload_; }

    std::string message() const override;
    std::string diagnostic() const override;

private:
    DataDirectoryError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::string payload_;
};

}  // namespace folivar
