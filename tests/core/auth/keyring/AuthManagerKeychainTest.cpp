/*
 * Tests AuthManager together with a real secret store. handleCallback() decodes a token, checks
 * its expiry, stores it and remembers the user; currentUser() answers from that memory while the
 * user is valid and otherwise reads the stored token again. To see what was really stored, the
 * tests make a second manager, whose memory is empty, or ask SecretStore directly. One fixture
 * runs on a keyring, the other without a Secret Service, and both take their helpers and their
 * movable clock from AuthManagerOnKeychain.
 */
#include "core/auth/AuthManager.h"

#include "core/auth/TestTokens.h"
#include "core/auth/keyring/KeyringSession.h"
#include "platform/SecretStore.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>

namespace folivar {
namespace {

using test::testNow;
using test::tokenFor;

// Managers on a keychain service of their own per test, with a clock the test moves.
class AuthManagerOnKeychain {
protected:
    // GoogleTest builds the fixture while its test is already current, so the test info is there
    // to be read; outside a test it would be null.
    AuthManagerOnKeychain()
        : service_(std::string("one.qorvel.folivar-test-") +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name()) {}

    // The lambda reads now_ at each call, so moving it also affects managers already made. They
    // must not outlive the fixture.
    std::unique_ptr<AuthManager> makeManager(const std::string& service) {
        return std::make_unique<AuthManager>(boost::urls::url("http://127.0.0.1:3001"), service, [this] { return now_; });
    }
    std::unique_ptr<AuthManager> makeManager() { return makeManager(service_); }

    // Goes past the manager, whose remembered user could hide what the keychain holds.
    std::optional<std::string> storedItem(const std::string& service) {
        return SecretStore::lookup(service, AuthManager::keychainAccount);
    }

    // Returns the kind of the refusal and checks that the message does not give the token away,
    // since it is a credential. The token must not be empty, because an empty text is found in any
    // message.
    AuthError::Kind failureOf(AuthManager& manager, const std::string& token) {
        try {
            runSync(manager.handleCallback(token));
        } catch (const AuthError& error) {
            EXPECT_EQ(error.message().find(token), std::string::npos);
            return error.kind();
        }
        ADD_FAILURE() << "token was accepted";
        return AuthError::Kind::invalidURL;
    }

    std::string service_;
    std::chrono::system_clock::time_point now_ = test::atSecond(testNow);
};

class KeyringAuthManager : public test::KeyringTest, public AuthManagerOnKeychain {
protected:
    void TearDown() override {
        // Clears service_ alone. A test that stores under another service has to empty that one
        // itself, as ServicesKeepSeparateSignIns does with its last logout.
        if (!HasFatalFailure()) SecretStore::clear(service_, AuthManager::keychainAccount);
    }
};

const AuthUser alice{"alice", "alice@example.com", std::chrono::sys_seconds(std::chrono::seconds(testNow + 3600))};
const AuthUser bob{"bob", "bob@example.com", std::chrono::sys_seconds(std::chrono::seconds(testNow + 7200))};

// The same user gives the same text each time, because header, signature and issue time are fixed.
// Tests can therefore compare a stored token with a fresh tokenOf().
std::string tokenOf(const AuthUser& user) {
    return tokenFor(user.id, user.email, user.expiresAt.time_since_epoch().count());
}

TEST_F(KeyringAuthManager, AcceptedTokenIsStoredAndReadBackByANewManager) {
    auto manager = makeManager();
    EXPECT_EQ(runSync(manager->handleCallback(tokenOf(alice))), alice);
    EXPECT_EQ(runSync(manager->currentUser()), alice);
    EXPECT_EQ(storedItem(service_), tokenOf(alice));

    // Has no user in memory, so these answers can only come from the stored item.
    auto later = makeManager();
    EXPECT_EQ(runSync(later->currentToken()), tokenOf(alice));
    EXPECT_EQ(runSync(later->currentUser()), alice);
    EXPECT_TRUE(runSync(later->isLoggedIn()));
}

TEST_F(KeyringAuthManager, NewTokenReplacesTheStoredOne) {
    auto manager = makeManager();
    runSync(manager->handleCallback(tokenOf(alice)));
    EXPECT_EQ(runSync(manager->handleCallback(tokenOf(bob))), bob);
    EXPECT_EQ(runSync(manager->currentUser()), bob);

    auto later = makeManager();
    EXPECT_EQ(runSync(later->currentToken()), tokenOf(bob));
    EXPECT_EQ(runSync(later->currentUser()), bob);
}

TEST_F(KeyringAuthManager, LogoutForgetsTokenAndUser) {
    auto manager = makeManager();
    runSync(manager->logout());  // nothing stored yet: no failure
    runSync(manager->handleCallback(tokenOf(alice)));

    runSync(manager->logout());
    EXPECT_EQ(runSync(manager->currentUser()), std::nullopt);
    EXPECT_EQ(runSync(manager->currentToken()), std::nullopt);
    EXPECT_FALSE(runSync(manager->isLoggedIn()));
    EXPECT_EQ(storedItem(service_), std::nullopt);
    // A fresh manager shows that the stored item is gone, not just what the first manager
    // remembered.
    EXPECT_EQ(runSync(makeManager()->currentUser()), std::nullopt);
    runSync(manager->logout());
}

TEST_F(KeyringAuthManager, ServicesKeepSeparateSignIns) {
    const std::string otherService = service_ + "-second-instance";
    auto first = makeManager();
    auto second = makeManager(otherService);

    runSync(first->handleCallback(tokenOf(alice)));
    EXPECT_EQ(runSync(second->currentUser()), std::nullopt);
    EXPECT_EQ(runSync(second->currentToken()), std::nullopt);

    runSync(second->handleCallback(tokenOf(bob)));
    // Both reads use new managers, so they prove that neither sign-in overwrote the other in the
    // keychain.
    EXPECT_EQ(runSync(makeManager()->currentUser()), alice);
    EXPECT_EQ(runSync(makeManager(otherService)->currentUser()), bob);

    runSync(first->logout());
    EXPECT_EQ(runSync(makeManager()->currentToken()), std::nullopt);
    EXPECT_EQ(runSync(makeManager(otherService)->currentToken()), tokenOf(bob));
    runSync(second->logout());
}

TEST_F(KeyringAuthManager, TokenExpiringThisSecondIsRefusedAndTheStoredOneStays) {
    auto manager = makeManager();
    runSync(manager->handleCallback(tokenOf(alice)));

    // exp equals the current time, the first moment at which a token no longer counts as valid.
    const std::string expired = tokenFor("mallory", "m@example.com", testNow);
    try {
        runSync(manager->handleCallback(expired));
        FAIL() << "expired token accepted";
    } catch (const AuthError& error) {
        EXPECT_EQ(error.kind(), AuthError::Kind::tokenExpired);
        EXPECT_EQ(error.message(), "Token has expired");
    }
    EXPECT_EQ(runSync(manager->currentUser()), alice);
    EXPECT_EQ(runSync(manager->currentToken()), tokenOf(alice));
}

TEST_F(KeyringAuthManager, UnreadableCallbackTokensChangeNothing) {
    auto manager = makeManager();
    runSync(manager->handleCallback(tokenOf(alice)));

    EXPECT_EQ(failureOf(*manager, "only.two"), AuthError::Kind::invalidToken);
    // iat is missing and exp is long past. The reader's exception arrives instead of tokenExpired,
    // so claims are read before expiry is checked, and handleCallback() does not turn it into an
    // AuthError.
    EXPECT_THROW(runSync(manager->handleCallback(test::tokenWithPayload(R"({"sub":"x","email":"y","exp":1})"))),
                 std::out_of_range);
    // A token that is not UTF-8 text cannot go into the keychain as text.
    EXPECT_EQ(failureOf(*manager, tokenOf(bob) + "\xff\xfe"), AuthError::Kind::encodingError);

    // The stray bytes above were added to the signature, leaving a payload that still reads as
    // bob's. None of the three refusals may have touched the stored token or the remembered user.
    EXPECT_EQ(storedItem(service_), tokenOf(alice));
    EXPECT_EQ(runSync(manager->currentUser()), alice);
}

TEST_F(KeyringAuthManager, StoredTokenThatHasExpiredIsDeletedByTheNextUserRead) {
    runSync(makeManager()->handleCallback(tokenFor("alice", "alice@example.com", testNow + 60)));

    now_ = test::atSecond(testNow + 60);
    auto later = makeManager();
    // currentToken() hands out the stored token without looking at its expiry; currentUser() is
    // what checks and deletes it. The token must be read first here, or there would be nothing
    // left to return.
    EXPECT_EQ(runSync(later->currentToken()), tokenFor("alice", "alice@example.com", testNow + 60));
    EXPECT_EQ(runSync(later->currentUser()), std::nullopt);
    EXPECT_EQ(runSync(later->currentToken()), std::nullopt);
    EXPECT_EQ(storedItem(service_), std::nullopt);
}

TEST_F(KeyringAuthManager, CachedUserIsServedUntilItExpires) {
    auto manager = makeManager();
    runSync(manager->handleCallback(tokenOf(alice)));

    // The cache answers without asking the keychain while the user is valid...
    SecretStore::clear(service_, AuthManager::keychainAccount);
    EXPECT_EQ(runSync(manager->currentUser()), alice);

    // ...and an expired cached user sends the manager back to the keychain.
    SecretStore::store(service_, AuthManager::keychainAccount, "label", tokenOf(alice));
    // Both the remembered user and the token put back above expire at this second. Storing it
    // again is what makes the deletion visible in the last check.
    now_ = test::atSecond(testNow + 3600);
    EXPECT_EQ(runSync(manager->currentUser()), std::nullopt);
    EXPECT_EQ(storedItem(service_), std::nullopt);
}

TEST_F(KeyringAuthManager, DamagedStoredTokenIsDeletedSilently) {
    // The first three fail as tokens, the last two because iat is missing or exp is text.
    // handleCallback() lets errors of the second sort out, but currentUser() has to swallow both
    // and report no user.
    const std::vector<std::string> damaged = {
        "not-a-token",
        "a.b",
        test::tokenWithPayloadSegment("%%%%"),
        test::tokenWithPayload(R"({"sub":"x","email":"y","exp":1900000000})"),
        test::tokenWithPayload(R"({"sub":"x","email":"y","exp":"soon","iat":1})"),
    };
    for (const auto& token : damaged) {
        SCOPED_TRACE(token);
        SecretStore::store(service_, AuthManager::keychainAccount, "label", token);
        // A new manager for each token, so that no remembered user can answer in place of the
        // damaged item.
        auto manager = makeManager();
        EXPECT_EQ(runSync(manager->currentUser()), std::nullopt);
        EXPECT_EQ(storedItem(service_), std::nullopt);
    }
}

TEST_F(KeyringAuthManager, StoredBytesThatAreNotTextCountAsNoToken) {
    // "\xc3" opens a two-byte UTF-8 character that never ends. The token before it is valid, so it
    // is the encoding alone that makes the item unusable.
    SecretStore::store(service_, AuthManager::keychainAccount, "label", tokenOf(alice) + "\xc3");
    auto manager = makeManager();
    EXPECT_EQ(runSync(manager->currentToken()), std::nullopt);
    EXPECT_EQ(runSync(manager->currentUser()), std::nullopt);
}

TEST_F(KeyringAuthManager, WritesNoLogLines) {
    // Capturing starts before the first manager exists, so its construction is covered as well as
    // sign-in, reads, a refusal and logout.
    test::LogCapture capture;
    auto manager = makeManager();
    runSync(manager->handleCallback(tokenOf(alice)));
    runSync(manager->currentUser());
    runSync(makeManager()->currentUser());
    runSync(manager->currentToken());
    EXPECT_THROW(runSync(manager->handleCallback(tokenFor("x", "y", testNow))), AuthError);
    runSync(manager->logout());
    EXPECT_TRUE(capture.lines().empty());
}

class NoSecretServiceAuthManager : public test::NoSecretServiceTest, public AuthManagerOnKeychain {};

TEST_F(NoSecretServiceAuthManager, SavingFailsWithKeychainErrorAndReadingFindsNoToken) {
    auto manager = makeManager();
    const std::string token = tokenOf(alice);
    try {
        runSync(manager->handleCallback(token));
        FAIL() << "token accepted without a Secret Service";
    } catch (const AuthError& error) {
        EXPECT_EQ(error.kind(), AuthError::Kind::keychainError);
        EXPECT_NE(error.status(), 0);
        EXPECT_EQ(error.message(), "Keychain error: " + std::to_string(error.status()));
        EXPECT_EQ(error.diagnostic().find(token), std::string::npos);
    }
    // A missing Secret Service is an error only when saving. Reads report no token and logout
    // returns normally, and the failed sign-in must not have left alice remembered as the current
    // user.
    EXPECT_EQ(runSync(manager->currentToken()), std::nullopt);
    EXPECT_EQ(runSync(manager->currentUser()), std::nullopt);
    EXPECT_FALSE(runSync(manager->isLoggedIn()));
    runSync(manager->logout());
}

}  // namespace
}  // namespace folivar
