#pragma once

#include <chrono>
#include <string>

namespace folivar {

// The signed-in user as named by the payload of the sign-in token: "sub", "email" and "exp".
struct AuthUser {
    std::string id;
    std::string email;
    std::chrono::sys_seconds expiresAt;

    // Expired from the very second named by "exp" on.
    bool isExpired(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const {
        // Comparing in whole seconds is exact (expiresAt is whole) and cannot overflow for
        // far-off expiry times.
        return std::chrono::floor<std::chrono::seconds>(now) >= expiresAt;
    }

    friend bool operator==(const AuthUser&, const AuthUser&) = default;
};

}  // namespace folivar
