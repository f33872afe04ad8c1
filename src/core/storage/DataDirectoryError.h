#pragma once

#include "platform/Error.h"

#include <string>

namespace folivar {

// A data folder that cannot be used: a user id that cannot name a namespace folder (empty, "."
// or "..", or holding "/" or NUL), a root data folder another process holds, or one whose lock
// cannot be taken at all (DataFolderLock).
class DataDirectoryError : public Error {
public:
    enum class Kind { invalidUserId, inUse, cannotLock };

    static DataDirectoryError invalidUserId(std::string userId) {
        return DataDirectoryError(Kind::invalidUserId, std::move(userId));
    }
    static DataDirectoryError inUse(std::string folder) { return DataDirectoryError(Kind::inUse, std::move(folder)); }
    // `reason` says what failed, for the user: ".lock cannot be opened (Is a directory)".
    static DataDirectoryError cannotLock(std::string folder, std::string reason) {
        return DataDirectoryError(Kind::cannotLock, std::move(folder), std::move(reason));
    }

    Kind kind() const { return kind_; }
    // The user id of invalidUserId.
    const std::string& userId() const { return payload_; }

    std::string message() const override;
    std::string diagnostic() const override;

private:
    DataDirectoryError(Kind kind, std::string payload, std::string reason = {})
        : kind_(kind), payload_(std::move(payload)), reason_(std::move(reason)) {}

    Kind kind_;
    std::string payload_;
    std::string reason_;
};

}  // namespace folivar
