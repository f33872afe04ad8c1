#pragma once

#include "platform/Error.h"

#include <cstdint>
#include <string>

namespace folivar {

// Failures of signing in. A token that does not read as JSON, or lacks a claim, is not an
// AuthError: the JSON reader's own exception is passed on.
class AuthError : public Error {
public:
    enum class Kind { keychainError, invalidURL, invalidToken, tokenExpired, encodingError };

    // `status` is the keychain's status code (here: the Secret Service's GError code).
    static AuthError keychainError(std::int32_t status) { return AuthError(Kind::keychainError, status); }
    static AuthError invalidURL() { return AuthError(Kind::invalidURL); }
    static AuthError invalidToken() { return AuthError(Kind::invalidToken); }
    static AuthError tokenExpired() { return AuthError(Kind::tokenExpired); }
    static AuthError encodingError() { return AuthError(Kind::encodingError); }

    Kind kind() const { return kind_; }
    std::int32_t status() const { return status_; }

    std::string message() const override;
    std::string diagnostic() const override;

private:
    explicit AuthError(Kind kind, std::int32_t status = 0) : kind_(kind), status_(status) {}

    Kind kind_;
    std::int32_t status_;
};

}  // namespace folivar
