/*
 * Tests what AuthManager does without a keychain: reading a user out of a token and building the
 * login URL. The tokens come from the helpers in TestTokens.h, which carry a made-up signature, so
 * decodeToken() is tested for reading claims and not for proving who issued them. A token with the
 * wrong shape or encoding gives an AuthError, while bad JSON or claims surface as the JSON
 * reader's exceptions. Expiry is tested on AuthUser with times passed in, so no result there
 * depends on the real clock.
 */
#include "core/auth/AuthManager.h"

#include "core/auth/TestTokens.h"

#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace folivar {
namespace {

using test::testNow;
using test::tokenFor;

// Stays in whole seconds, so even INT64_MAX can be held. test::atSecond() converts to the system
// clock's finer unit and could not take such a value.
std::chrono::sys_seconds second(std::int64_t value) { return std::chrono::sys_seconds(std::chrono::seconds(value)); }

// Exceptions other than AuthError pass through and fail the test. The kind returned after an
// accepted token is one that no caller expects.
AuthError::Kind authErrorKind(const std::string& token) {
    try {
        AuthManager::decodeToken(token);
    } catch (const AuthError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "token was accepted: " << token;
    return AuthError::Kind::encodingError;
}

TEST(AuthToken, ReadsTheUserFromThePayloadAndIgnoresOtherClaims) {
    auto payload = test::claims("user-42", "someone@example.com", testNow + 3600);
    payload["name"] = "Someone";
    payload["roles"] = boost::json::array{"a", "b"};
    const AuthUser user = AuthManager::decodeToken(tokenFor(payload));
    EXPECT_EQ(user.id, "user-42");
    EXPECT_EQ(user.email, "someone@example.com");
    EXPECT_EQ(user.expiresAt, second(testNow + 3600));
}

TEST(AuthToken, OnlyThreeNonEmptySegmentsAreAToken) {
    const std::string header = test::tokenHeader();
    const std::string payload = test::base64url(boost::json::serialize(test::claims("u", "e@x", testNow + 60)));
    const std::string signature = test::tokenSignature();

    // Empty segments are dropped before counting, so extra dots at either end do no harm as long
    // as three segments remain.
    for (const std::string& readable : {
             header + "." + payload + "." + signature,
             "." + header + "." + payload + "." + signature,
             header + "." + payload + "." + signature + ".",
             ".." + header + "." + payload + "." + signature + "..",
         }) {
        EXPECT_EQ(AuthManager::decodeToken(readable).id, "u") << readable;
    }

    // These leave 0, 0, 2, 4, 2, 2 and 1 non-empty segments. Dots alone cannot stand in for a
    // missing signature.
    for (const std::string& malformed : {
             std::string(),
             std::string("..."),
             header + "." + payload,
             header + "." + payload + "." + signature + "." + signature,
             header + "." + payload + "..",
             header + ".." + payload,
             payload,
         }) {
        EXPECT_EQ(authErrorKind(malformed), AuthError::Kind::invalidToken) << malformed;
    }
}

// A payload segment whose length leaves `remainder` when divided by 4. The repeated "?" and
// ">" make "_" and "-" appear in it whatever the alignment.
std::string payloadSegmentWithRemainder(std::size_t remainder) {
    // Base64 turns 3 bytes into 4 characters, so unpadded text has remainder 0, 2 or 3 for a byte
    // count that leaves 0, 1 or 2 when divided by 3. Adding 0, 1 or 2 filler bytes goes through
    // all three, and one of them fits. Remainder 1 cannot occur.
    for (std::size_t filler = 0; filler < 3; ++filler) {
        auto payload = test::claims("u", "e@x", testNow + 60);
        payload["note"] = std::string(6, '?') + std::string(6, '>') + std::string(filler, 'x');
        std::string segment = test::base64url(boost::json::serialize(payload));
        if (segment.size() % 4 == remainder) return segment;
    }
    ADD_FAILURE() << "no payload gives remainder " << remainder;
    return {};
}

TEST(AuthToken, PayloadIsBase64urlWithOrWithoutPadding) {
    for (std::size_t remainder : {0u, 2u, 3u}) {
        SCOPED_TRACE("remainder " + std::to_string(remainder));
        const std::string segment = payloadSegmentWithRemainder(remainder);
        // Without both characters the segment would read the same in plain base64, and the test
        // would prove nothing about the URL alphabet.
        ASSERT_NE(segment.find('-'), std::string::npos);
        ASSERT_NE(segment.find('_'), std::string::npos);

        EXPECT_EQ(AuthManager::decodeToken(test::tokenWithPayloadSegment(segment)).id, "u");

        // Remainder 2 gets "==", remainder 3 gets "=", and remainder 0 stays as it is.
        std::string padded = segment;
        while (padded.size() % 4 != 0) padded += '=';
        EXPECT_EQ(AuthManager::decodeToken(test::tokenWithPayloadSegment(padded)).id, "u");
    }
}

TEST(AuthToken, PayloadThatIsNotBase64urlIsInvalid) {
    // Starting from a whole number of groups, the last case swaps one character and keeps the
    // length valid, so it fails for the misplaced "=" alone. White space and line breaks are
    // refused, not skipped.
    const std::string segment = payloadSegmentWithRemainder(0);
    for (const std::string& broken : {
             segment + "A",  // remainder 1: no padding can make it whole
             segment.substr(0, 4) + " " + segment.substr(4),
             segment.substr(0, 8) + "\n" + segment.substr(8),
             segment.substr(0, 8) + "*" + segment.substr(8),
             std::string("=") + segment.substr(1),
         }) {
        EXPECT_EQ(authErrorKind(test::tokenWithPayloadSegment(broken)), AuthError::Kind::invalidToken) << broken;
    }
}

// The subject is read as it stands, whatever it would name as a folder: whether a data folder
// can hold it is asked where that folder is known, so every caller refuses such a subject the
// same way.
TEST(AuthToken, SubjectIsReadAsItStands) {
    // The length 5 is given because a string built from the bare literal would end at the zero
    // byte and lose the x.
    for (const std::string& subject : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                                       std::string("a/b"), std::string("/abs"), std::string("nul\0x", 5),
                                       std::string("..x")}) {
        EXPECT_EQ(AuthManager::decodeToken(tokenFor(subject, "e@x", 1900000000)).id, subject) << subject;
    }
}

// Not an AuthError: what the JSON reader throws comes through as it is.
TEST(AuthToken, ClaimErrorsAreTheJSONReadersOwn) {
    struct Case {
        const char* name;
        std::string payload;
    };
    // iat is required like the other claims, although the user built from the token is not checked
    // for it. The last three payloads fail as JSON or as an object before any claim counts.
    const std::vector<Case> cases = {
        {"missing iat", R"({"sub":"u","email":"e@x","exp":1900000000})"},
        {"missing sub", R"({"email":"e@x","exp":1900000000,"iat":1})"},
        {"exp as text", R"({"sub":"u","email":"e@x","exp":"1900000000","iat":1})"},
        {"exp with a fraction", R"({"sub":"u","email":"e@x","exp":1900000000.5,"iat":1})"},
        {"email as number", R"({"sub":"u","email":7,"exp":1900000000,"iat":1})"},
        {"not JSON", R"(sub=u;email=e@x)"},
        {"cut short", R"({"sub":"u","email":)"},
        {"array", R"(["u","e@x",1900000000,1])"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Which of the three reader exceptions arrives is left open. Callers that catch AuthError
        // alone will therefore miss these failures.
        try {
            AuthManager::decodeToken(test::tokenWithPayload(testCase.payload));
            ADD_FAILURE() << "accepted";
        } catch (const AuthError& error) {
            ADD_FAILURE() << "became " << error.diagnostic();
        } catch (const boost::system::system_error&) {
        } catch (const std::out_of_range&) {
        } catch (const std::invalid_argument&) {
        }
    }
}

TEST(AuthToken, WholeNumberClaimsMayBeWrittenWithADecimalPoint) {
    // 1900000000.0 has no fraction and is taken as a whole number, unlike the 1900000000.5 refused
    // above.
    const AuthUser user =
        AuthManager::decodeToken(test::tokenWithPayload(R"({"sub":"u","email":"e@x","exp":1900000000.0,"iat":1})"));
    EXPECT_EQ(user.expiresAt, second(1'900'000'000));
}

TEST(AuthUser, ExpiresAtTheSecondOfExp) {
    const AuthUser user{"u", "e@x", second(testNow)};
    using std::chrono::milliseconds;
    // The second named by exp is already too late: one millisecond earlier the user is still
    // valid.
    EXPECT_FALSE(user.isExpired(test::atSecond(testNow - 1)));
    EXPECT_FALSE(user.isExpired(test::atSecond(testNow) - milliseconds(1)));
    EXPECT_TRUE(user.isExpired(test::atSecond(testNow)));
    EXPECT_TRUE(user.isExpired(test::atSecond(testNow) + milliseconds(999)));
    EXPECT_TRUE(user.isExpired(test::atSecond(testNow + 1)));
}

TEST(AuthUser, FarFutureAndPastExpiryCompareWithoutOverflow) {
    // chrono compares two time points in the finer unit of both. INT64_MAX seconds turned into a
    // system clock's smaller ticks would overflow and could make a far future expiry look past, so
    // isExpired() has to avoid that conversion.
    const auto now = test::atSecond(testNow);
    EXPECT_FALSE((AuthUser{"u", "e", second(INT64_MAX)}).isExpired(now));
    EXPECT_TRUE((AuthUser{"u", "e", second(INT64_MIN / 2)}).isExpired(now));
    EXPECT_FALSE(AuthManager::decodeToken(tokenFor("u", "e", INT64_MAX)).isExpired(now));
}

TEST(AuthLoginURL, IsTheLoginPageWithTheCallbackAsOnlyQueryItem) {
    struct Case {
        const char* authURL;
        const char* loginURL;
    };
    // "login" is appended to the path the auth URL already has, without doubling a slash at its
    // end. A query in the auth URL is dropped, and the callback's colon and slashes stand
    // unescaped.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:3001", "http://127.0.0.1:3001/login?callback=folivar://auth"},
        {"https://auth.example.invalid", "https://auth.example.invalid/login?callback=folivar://auth"},
        {"https://auth.example.invalid/", "https://auth.example.invalid/login?callback=folivar://auth"},
        {"https://auth.example.invalid/base", "https://auth.example.invalid/base/login?callback=folivar://auth"},
        {"https://auth.example.invalid/base/", "https://auth.example.invalid/base/login?callback=folivar://auth"},
        {"https://auth.example.invalid?next=%2Fhome&x=1", "https://auth.example.invalid/login?callback=folivar://auth"},
    };
    for (const auto& testCase : cases) {
        AuthManager manager(boost::urls::url(testCase.authURL), "unused-service");
        boost::urls::url login = manager.getLoginURL();
        EXPECT_EQ(login.buffer(), testCase.loginURL) << testCase.authURL;
        // Fatal, because the next lines dereference the first item.
        ASSERT_EQ(login.params().size(), 1u);
        EXPECT_EQ((*login.params().begin()).key, "callback");
        EXPECT_EQ((*login.params().begin()).value, "folivar://auth");
        EXPECT_EQ(login.segments().back(), "login");
    }
}

TEST(AuthError, MessagesAreFixed) {
    EXPECT_EQ(AuthError::keychainError(-25300).message(), "Keychain error: -25300");
    EXPECT_EQ(AuthError::keychainError(2).message(), "Keychain error: 2");
    EXPECT_EQ(AuthError::invalidURL().message(), "Invalid auth URL");
    EXPECT_EQ(AuthError::invalidToken().message(), "Invalid or malformed token");
    EXPECT_EQ(AuthError::tokenExpired().message(), "Token has expired");
    EXPECT_EQ(AuthError::encodingError().message(), "Failed to encode token");
    // what() returns a C string, so the text has to be compared, not the pointer.
    EXPECT_STREQ(AuthError::tokenExpired().what(), "Token has expired");
}

TEST(AuthNotifications, NamesAreTheirRawValues) {
    EXPECT_EQ(notification::userDidLogin, "userDidLogin");
    EXPECT_EQ(notification::userDidLogout, "userDidLogout");
}

}  // namespace
}  // namespace folivar
