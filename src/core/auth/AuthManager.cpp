/*
 * Keeps a sign-in token in the keychain and works out from it who is signed in. A token from the
 * login callback is decoded, checked for expiry and stored, in that order, and then its user is
 * cached. Later reads answer from the cached user until it expires and then go back to the
 * keychain. Decoding takes the middle one of the token's three segments, undoes its base64 and
 * reads the claims from the JSON inside. A SecretStoreError reaches the caller, as an AuthError,
 * only when a new token is stored; lookups and deletes swallow it.
 */
#include "core/auth/AuthManager.h"

#include "platform/Base64.h"
#include "platform/SecretStore.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <utf8proc.h>

#include <cstdint>
#include <exception>
#include <vector>

namespace folivar {
namespace {

// Claims read from the token's payload; all four are required, others are ignored.
struct JWTPayload {
    std::string sub;
    std::string email;
    std::int64_t exp;
    // Must be present and an integer for the token to be read, but AuthUser does not carry it.
    std::int64_t iat;

    // Any error here is the JSON reader's own: a missing claim (std::out_of_range), a claim
    // of the wrong kind (std::invalid_argument or boost::system::system_error).
    static JWTPayload read(const boost::json::value& json) {
        const auto& claims = json.as_object();
        return JWTPayload{
            .sub = std::string(claims.at("sub").as_string()),
            .email = std::string(claims.at("email").as_string()),
            .exp = claims.at("exp").to_number<std::int64_t>(),
            .iat = claims.at("iat").to_number<std::int64_t>(),
        };
    }
};

// Splits at the dots and drops empty pieces, so "a..b" gives a and b. The pieces are views into
// `token`, which must outlive them.
std::vector<std::string_view> nonEmptySegments(std::string_view token) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    // With <= a token ending in a dot gets one last round at start == size, where find() reports
    // nothing, `dot` becomes the size and no piece is added.
    while (start <= token.size()) {
        const std::size_t dot = std::min(token.find('.', start), token.size());
        if (dot > start) segments.push_back(token.substr(start, dot - start));
        start = dot + 1;
    }
    return segments;
}

// Swaps the two characters in which base64url differs from base64 and restores the padding that
// tokens leave out: a segment of 6 characters gets two "=", one of 8 gets none.
std::string base64urlToBase64(std::string_view segment) {
    std::string text(segment);
    for (char& c : text) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (text.size() % 4 != 0) text += '=';
    return text;
}

bool isUtf8Text(std::string_view text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto remaining = static_cast<utf8proc_ssize_t>(text.size());
    while (remaining > 0) {
        utf8proc_int32_t codepoint = 0;
        const utf8proc_ssize_t used = utf8proc_iterate(bytes, remaining, &codepoint);
        // Stops at the first invalid byte, where the count is negative; going on would move the
        // pointer backwards. Empty text passes.
        if (used <= 0) return false;
        bytes += used;
        remaining -= used;
    }
    return true;
}

// The label the desktop's keychain viewer shows for the item.
std::string itemLabel(const std::string& service) { return "Folivar sign-in token (" + service + ")"; }

}  // namespace

AuthManager::AuthManager(boost::urls::url authURL, std::string keychainService, Clock clock)
    : keychainService_(std::move(keychainService)), authURL_(std::move(authURL)), clock_(std::move(clock)) {}

AuthManager::Clock AuthManager::defaultClock() {
    return [] { return std::chrono::system_clock::now(); };
}

Task<std::optional<std::string>> AuthManager::currentToken() {
    actorChecker_.check();
    co_return loadTokenFromKeychain();
}

Task<std::optional<AuthUser>> AuthManager::currentUser() {
    actorChecker_.check();
    // While the cached user is valid the keychain is not asked, so an item removed from outside
    // goes unnoticed until the user expires.
    if (cachedUser_ && !isExpired(*cachedUser_)) co_return cachedUser_;

    const auto token = loadTokenFromKeychain();
    if (!token) {
        cachedUser_.reset();
        co_return std::nullopt;
    }
    std::optional<AuthUser> user;
    try {
        user = decodeToken(*token);
    } catch (const std::exception&) {
        // A stored token that cannot be read is never reported; it only goes away.
    }
    // An unreadable token left `user` empty and shares this path with an expired one. Without the
    // delete, each later call would load and refuse the same item again.
    if (!user || isExpired(*user)) {
        deleteTokenFromKeychain();
        cachedUser_.reset();
        co_return std::nullopt;
    }
    cachedUser_ = std::move(user);
    co_return cachedUser_;
}

Task<bool> AuthManager::isLoggedIn() {
    actorChecker_.check();
    // Goes through currentUser(), so merely asking can delete an expired or unreadable token.
    co_return (co_await currentUser()).has_value();
}

boost::urls::url AuthManager::getLoginURL() const {
    actorChecker_.check();
    try {
        // Works on a copy, so authURL_ keeps its own path and query.
        boost::urls::url url = authURL_;
        auto segments = url.segments();
        // "https://host/base/" ends in an empty segment; "login" takes its place rather
        // than making "base//login".
        if (!segments.empty() && segments.back().empty()) segments.pop_back();
        segments.push_back("login");
        // ":" and "/" are allowed in a query, so the value goes in unescaped.
        url.set_encoded_query("callback=folivar://auth");
        return url;
    } catch (const std::exception&) {
        throw AuthError::invalidURL();
    }
}

AuthUser AuthManager::checkToken(std::string_view token) const {
    actorChecker_.check();
    AuthUser user = decodeToken(token);
    // With "exp" at 1000, a clock at 999.9 seconds still passes and one at 1000 is refused.
    if (isExpired(user)) throw AuthError::tokenExpired();
    return user;
}

Task<AuthUser> AuthManager::handleCallback(std::string token) {
    actorChecker_.check();
    // Comes before anything is written, so a token that is malformed or expired leaves the stored
    // item and the cached user as they were.
    AuthUser user = checkToken(token);
    saveTokenToKeychain(token);
    cachedUser_ = user;
    co_return user;
}

Task<void> AuthManager::logout() {
    actorChecker_.check();
    deleteTokenFromKeychain();
    cachedUser_.reset();
    co_return;
}

AuthUser AuthManager::decodeToken(std::string_view token) {
    const auto segments = nonEmptySegments(token);
    // The count is exact: "a.b" and "a.b.c.d" are both refused before any decoding.
    if (segments.size() != 3) throw AuthError::invalidToken();

    const auto bytes = Base64::decode(base64urlToBase64(segments[1]));
    if (!bytes) throw AuthError::invalidToken();

    const std::string_view json(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    const JWTPayload payload = JWTPayload::read(boost::json::parse(json));
    return AuthUser{
        .id = payload.sub,
        .email = payload.email,
        .expiresAt = std::chrono::sys_seconds(std::chrono::seconds(payload.exp)),
    };
}

std::optional<std::string> AuthManager::loadTokenFromKeychain() const {
    try {
        auto token = SecretStore::lookup(keychainService_, keychainAccount);
        // Text that is not UTF-8 is treated like a missing item, but the item itself stays in the
        // keychain.
        if (token && !isUtf8Text(*token)) return std::nullopt;
        return token;
    } catch (const SecretStoreError&) {
        return std::nullopt;
    }
}

void AuthManager::saveTokenToKeychain(const std::string& token) const {
    // Checked before the delete below, so a token refused for its encoding does not cost the user
    // the previous one.
    if (!isUtf8Text(token)) throw AuthError::encodingError();
    deleteTokenFromKeychain();
    try {
        SecretStore::store(keychainService_, keychainAccount, itemLabel(keychainService_), token);
    } catch (const SecretStoreError& error) {
        throw AuthError::keychainError(error.code());
    }
}

void AuthManager::deleteTokenFromKeychain() const {
    try {
        SecretStore::clear(keychainService_, keychainAccount);
    } catch (const SecretStoreError&) {
        // A failed delete is ignored: there is nothing the caller could do about it.
    }
}

}  // namespace folivar
