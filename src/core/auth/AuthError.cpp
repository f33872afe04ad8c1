/*
 * Words each sign-in failure twice, as a sentence in message() and as a case name in diagnostic().
 * The status number appears only for keychain errors: status 5 reads "Keychain error: 5" and
 * "AuthError.keychainError(5)".
 */
#include "core/auth/AuthError.h"

namespace folivar {

std::string AuthError::message() const {
    switch (kind_) {
    case Kind::keychainError:
        return "Keychain error: " + std::to_string(status_);
    case Kind::invalidURL:
        return "Invalid auth URL";
    case Kind::invalidToken:
        return "Invalid or malformed token";
    case Kind::tokenExpired:
        return "Token has expired";
    case Kind::encodingError:
        return "Failed to encode token";
    }
    // Reached only for a kind without a case above, so a new Kind needs its own case here and in
    // diagnostic().
    return "Unknown auth error";
}

std::string AuthError::diagnostic() const {
    switch (kind_) {
    case Kind::keychainError:
        return "AuthError.keychainError(" + std::to_string(status_) + ")";
    case Kind::invalidURL:
        return "AuthError.invalidURL";
    case Kind::invalidToken:
        return "AuthError.invalidToken";
    case Kind::tokenExpired:
        return "AuthError.tokenExpired";
    case Kind::encodingError:
        return "AuthError.encodingError";
    }
    return "AuthError.unknown";
}

}  // namespace folivar
