#pragma once

#include "platform/Error.h"

#include <string>

namespace folivar {

// A user id that cannot name a namespace folder (empty, "." or "..", or holding "/" or NUL).
class DataDirectoryError : public Error {
public:
    static DataDirectoryError invalidUserId(std::string userId) { return DataDirectoryError(std::move(userId)); }

    const std::string& userId() const { return userId_; }

    std::string message() const override;
    std::string diagnostic() const override;

private:
    explicit DataDirectoryError(std::string userId) : userId_(std::move(userId)) {}

    std::string userId_;
};

}  // namespace folivar
