#pragma once

#include "core/auth/AuthError.h"
#include "core/auth/AuthUser.h"
#include "platform/ActorChecker.h"
#include "platform/Executor.h"

#include <boost/url/url.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace folivar {

// Names of the two sign-in notifications the application shell sends out (after a completed
// sign-in, with the AuthUser, and after a sign-out).
namespace notification {
inline constexpr std::string_view userDidLogin = "userDidLogin";
inline constexpr std::string_view userDidLogout = "userDidLogout";
}  // namespace notification

// Holds the sign-in token: builds the login page's URL, accepts the token the page calls back
// with, keeps it in the keychain (one item per keychain service, account "auth-token") and
// answers who is signed in, reading the user out of the token's payload. The token's signature
// is not checked here; the relay does that.
//
// An actor on the core executor. The keychain is called synchronously inside each operation,
// so operations never interleave halfway. States:
//   signed out  no item, no cached user;
//   signed in   item present; the user is cached on the first read;
//   expired     an item whose "exp" has passed; the next currentUser() deletes it -> signed out.
// handleCallback() moves to signed in, logout() to signed out.
//
// The token is a secret: it is never logged, never put into an error and never written
// anywhere but the keychain. This class writes no log lines at all.
class AuthManager {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr const char* keychainAccount = "auth-token";

    // `clock` is asked for the current time whenever expiry is checked.
    AuthManager(boost::urls::url authURL, std::string keychainService, Clock clock = defaultClock());

    const std::string& keychainService() const { return keychainService_; }
    const boost::urls::url& authURL() const { return authURL_; }

    // The stored token, or nothing; neither its form nor its expiry is checked.
    Task<std::optional<std::string>> currentToken();

    // The signed-in user, or nothing. A stored token that cannot be read or has expired is
    // deleted silently on the way.
    Task<std::optional<AuthUser>> currentUser();

    Task<bool> isLoggedIn();

    // `<authURL>/login?callback=folivar://auth`; any query of the auth URL is dropped.
    // Throws AuthError::invalidURL when no such URL can be formed.
    boost::urls::url getLoginURL() const;

    // The user of a token that handleCallback() would accept, without storing anything: throws
    // what decodeToken() throws, or AuthError::tokenExpired.
    AuthUser checkToken(std::string_view token) const;

    // Reads the token, refuses an expired one (AuthError::tokenExpired, nothing changes),
    // stores it in place of the previous one and answers its user. Throws AuthError (or the
    // JSON reader's error for a payload without the claims); when the keychain refuses the new
    // item (AuthError::keychainError) the previous item is already gone.
    Task<AuthUser> handleCallback(std::string token);

    // Forgets the stored token and the cached user; never fails.
    Task<void> logout();

    // The user named by a token's payload: three non-empty "."-separated segments, the second
    // one base64url-encoded JSON with "sub" and "email" (text) and "exp" and "iat" (integers).
    // Throws AuthError::invalidToken for a token of another shape or a payload that is not
    // base64url, and the JSON reader's exception (boost::system::system_error,
    // std::out_of_range, std::invalid_argument) for a payload without the claims. "sub" is read
    // as it stands: whether it can name a data folder depends on the folder, and is its
    // caller's question (UserDataDirectory::canHoldUserId).
    static AuthUser decodeToken(std::string_view token);

    static Clock defaultClock();

private:
    std::optional<std::string> loadTokenFromKeychain() const;
    void saveTokenToKeychain(const std::string& token) const;
    void deleteTokenFromKeychain() const;
    bool isExpired(const AuthUser& user) const { return user.isExpired(clock_()); }

    std::string keychainService_;
    boost::urls::url authURL_;
    std::optional<AuthUser> cachedUser_;
    Clock clock_;
    ActorChecker actorChecker_{"AuthManager"};
};

}  // namespace folivar
