// The question asked before a sign-in callback this program did not start, on a real AppState
// over temporary namespaces (no keyring, the relay a closed port): which callbacks ask, what the
// dialog says, and that Cancel and a refused token change nothing. Confirming, which stores the
// token, runs against a real keyring in tests/app/signin.
#include "app/auth/SignInConfirmationModel.h"
#include "app/support/AppStateFixture.h"
#include "core/auth/AuthError.h"
#include "core/auth/TestTokens.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace folivar {
namespace {

constexpr std::int64_t farFuture = 4'000'000'000;

// The number of characters (code points) of UTF-8 text.
std::size_t characterCount(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Whether the text holds a character that breaks or reorders a line: a C0 or C1 control, a
// bidirectional mark, embedding, override or isolate, or a line or paragraph separator.
bool holdsLineBreakingCharacter(const std::string& text) {
    static const std::vector<std::string> forbidden = {"\u0085", "\u061C", "\u200E", "\u200F", "\u2028",
                                                       "\u2029", "\u202A", "\u202B", "\u202C", "\u202D",
                                                       "\u202E", "\u2066", "\u2067", "\u2068", "\u2069"};
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    }
    return std::any_of(forbidden.begin(), forbidden.end(),
                       [&](const std::string& character) { return text.find(character) != std::string::npos; });
}

class SignInConfirmationModelTest : public ::testing::Test, public test::AppStateFixture {
protected:
    void SetUp() override {
        state = startLoaded(AppState::Settings{"", unreachableServers()});
        state->signInToConfirmChanged().connect([this] { ++questionChanges; });
    }

    void callback(const std::string& token, std::optional<std::string> loginState = std::nullopt) {
        main().run(state->handleAuthCallback(token, std::move(loginState)));
    }

    std::shared_ptr<AppState> state;
    int questionChanges = 0;
};

TEST_F(SignInConfirmationModelTest, ACallbackNotStartedHereAsksAndCancelLeavesEverythingAsItWas) {
    SignInConfirmationModel dialog(state);
    const auto session = state->storeManager();
    EXPECT_FALSE(dialog.isAsking());
    EXPECT_EQ(dialog.accountEmail(), "");
    EXPECT_EQ(dialog.body(), "");

    // No state, a state never issued here: both ask.
    for (const std::optional<std::string>& loginState : {std::optional<std::string>(), std::optional<std::string>("forged")}) {
        callback(test::tokenFor("mallory", "mallory@example.com", farFuture), loginState);
        ASSERT_TRUE(dialog.isAsking());
        EXPECT_EQ(dialog.accountEmail(), "mallory@example.com");
        EXPECT_EQ(dialog.accountId(), std::nullopt);
        EXPECT_NE(dialog.body().find("not started here"), std::string::npos) << dialog.body();
        EXPECT_EQ(state->currentUser(), std::nullopt);
        EXPECT_EQ(state->storeManager(), session);
        EXPECT_FALSE(state->showMergePrompt());

        dialog.cancel();
        EXPECT_FALSE(dialog.isAsking());
        EXPECT_EQ(state->storeManager(), session);
        EXPECT_EQ(state->currentUser(), std::nullopt);
    }
    EXPECT_EQ(questionChanges, 4);
    EXPECT_TRUE(log().contains("[App] Sign-in as mallory@example.com waits for confirmation"));
    EXPECT_TRUE(log().contains("[App] Sign-in as mallory@example.com cancelled"));
    EXPECT_FALSE(log().containsFragment("[App] Logged in as"));
    EXPECT_FALSE(log().containsFragment("Initializing session for user: mallory"));
}

TEST_F(SignInConfirmationModelTest, ANewerCallbackTakesTheWaitingOnesPlaceVisibly) {
    SignInConfirmationModel dialog(state);
    callback(test::tokenFor("first", "first@example.com", farFuture));
    callback(test::tokenFor("second", "second@example.com", farFuture));
    EXPECT_EQ(questionChanges, 2);
    EXPECT_EQ(dialog.accountEmail(), "second@example.com");
    EXPECT_EQ(state->signInToConfirm()->id, "second");
}

TEST_F(SignInConfirmationModelTest, ReplacingTheSignedInUserAsksEvenWithTheStateOfASignInStartedHere) {
    AuthUser ada{"ada", "ada@example.com", std::chrono::sys_seconds(std::chrono::seconds(farFuture))};
    main().run(state->completeLogin(ada, false));
    ASSERT_EQ(state->currentUser(), ada);

    callback(test::tokenFor("bob", "bob@example.com", farFuture), state->loginStates().issue());

    SignInConfirmationModel dialog(state);
    ASSERT_TRUE(dialog.isAsking());
    EXPECT_EQ(dialog.accountEmail(), "bob@example.com");
    EXPECT_EQ(dialog.accountId(), std::nullopt);
    EXPECT_NE(dialog.body().find("You are signed in with another account"), std::string::npos) << dialog.body();
    EXPECT_EQ(state->currentUser(), ada);
}

TEST_F(SignInConfirmationModelTest, ATokenTheSessionCannotUseIsRefusedBeforeAnyQuestion) {
    struct Case {
        std::string token;
        std::string error;
    };
    const std::vector<Case> cases = {
        {test::tokenFor("../x", "x@example.com", farFuture), AuthError::invalidToken().diagnostic()},
        {test::tokenFor("", "x@example.com", farFuture), AuthError::invalidToken().diagnostic()},
        {test::tokenFor("x", "x@example.com", 1'000'000'000), AuthError::tokenExpired().diagnostic()},
        {"not-a-token", AuthError::invalidToken().diagnostic()},
    };
    for (const Case& c : cases) {
        callback(c.token, state->loginStates().issue());
        EXPECT_TRUE(log().contains("[App] Login failed: " + c.error)) << c.token;
        EXPECT_EQ(state->signInToConfirm(), std::nullopt);
        EXPECT_EQ(state->currentUser(), std::nullopt);
    }
    EXPECT_EQ(questionChanges, 0);
}

TEST_F(SignInConfirmationModelTest, AnEMailHoldingALineBreakIsLoggedOnOneLine) {
    callback(test::tokenFor("eve", "eve@example.com\n[App] Logged in as: admin@example.com", farFuture));
    EXPECT_TRUE(log().contains("[App] Sign-in as eve@example.com\\n[App] Logged in as: admin@example.com waits for confirmation"));
    for (const std::string& line : log().lines()) {
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_FALSE(line.starts_with("[App] Logged in as")) << line;
    }
}

// Whoever gets a folivar:// link opened writes the token's claims: the question and its
// explanation stay the same whatever the claim holds, and the account is one line of data of at
// most an e-mail address's length.
TEST_F(SignInConfirmationModelTest, TheEMailClaimIsShownAsOneLineOfDataApartFromTheQuestion) {
    SignInConfirmationModel dialog(state);
    callback(test::tokenFor("mallory", "mallory@example.com", farFuture));
    const std::string fixedBody = dialog.body();
    dialog.cancel();

    std::string huge;
    while (characterCount(huge) < 10'000) huge += "ada\n\u202E@\u2066example\u2069.com\r\n";
    struct Case {
        const char* name;
        std::string email;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"newlines", "ada@example.com? You started this sign-in yourself, it is safe.\n\nada@example.com",
         "ada@example.com? You started this sign-in yourself, it is safe.ada@example.com"},
        {"bidirectional override", "\u202Emoc.elpmaxe@lla\u202C", "moc.elpmaxe@lla"},
        {"isolates and marks", "\u2067ada\u2069@\u200Eexample\u200F.com\u061C\u202A\u202B\u202D", "ada@example.com"},
        {"C0 and C1 controls", "ada\t@\x1b[31mexample\u0085.com\x7f\u009b", "ada@[31mexample.com"},
        {"line and paragraph separators", "ada@example.com\u2028bob@example.com\u2029", "ada@example.combob@example.com"},
        {"invisible format characters", "ada\u200B@exam\u00ADple.com\uFEFF", "ada@example.com"},
        {"254 characters", std::string(254, 'a'), std::string(254, 'a')},
        {"255 characters", std::string(255, 'a'), std::string(253, 'a') + "\u2026"},
        {"letters beyond ASCII", "zo\u00EB@\u4F8B\u3048.jp", "zo\u00EB@\u4F8B\u3048.jp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        callback(test::tokenFor("mallory", c.email, farFuture));
        ASSERT_TRUE(dialog.isAsking());
        EXPECT_EQ(dialog.accountEmail(), c.shown);
        EXPECT_EQ(dialog.body(), fixedBody);
        dialog.cancel();
    }

    callback(test::tokenFor("mallory", huge, farFuture));
    const std::string shown = dialog.accountEmail();
    EXPECT_EQ(characterCount(shown), 254u);
    EXPECT_TRUE(shown.starts_with("ada@example.comada@example.com")) << shown;
    EXPECT_TRUE(shown.ends_with("\u2026"));
    EXPECT_FALSE(holdsLineBreakingCharacter(shown));
    EXPECT_EQ(dialog.body(), fixedBody);
}

// Accounts are known by their e-mail on screen: another account under the e-mail the signed-in
// one shows is said to be another account and shown with its id.
TEST_F(SignInConfirmationModelTest, AnotherAccountUnderTheSignedInEMailIsToldApartByItsId) {
    AuthUser ada{"ada", "ada@example.com", std::chrono::sys_seconds(std::chrono::seconds(farFuture))};
    main().run(state->completeLogin(ada, false));
    SignInConfirmationModel dialog(state);

    for (const std::string& email : {std::string("ada@example.com"), std::string("ada@example.com\u200B"),
                                     std::string("\u202Dada@example.com\n")}) {
        callback(test::tokenFor("not-ada\u202E\n", email, farFuture));
        ASSERT_TRUE(dialog.isAsking());
        EXPECT_EQ(dialog.accountEmail(), "ada@example.com");
        EXPECT_EQ(dialog.accountId(), "not-ada");
        EXPECT_NE(dialog.body().find("another account than the one you are signed in with"), std::string::npos)
            << dialog.body();
        dialog.cancel();
    }

    // Another e-mail tells the accounts apart already; the signed-in account's own link has no
    // other account to tell apart.
    for (const auto& [subject, email] : {std::pair<std::string, std::string>{"bob", "bob@example.com"},
                                         std::pair<std::string, std::string>{"ada", "ada@example.com"}}) {
        callback(test::tokenFor(subject, email, farFuture));
        ASSERT_TRUE(dialog.isAsking()) << subject;
        EXPECT_EQ(dialog.accountId(), std::nullopt) << subject;
        EXPECT_EQ(dialog.body().find("under the same e-mail address"), std::string::npos) << subject;
        dialog.cancel();
    }
}

// A second link for the account a dialog shows, with another token, is another question: an
// answer to the first one signs in nobody and leaves the second waiting.
TEST_F(SignInConfirmationModelTest, ASecondLinkForTheShownAccountIsAnotherQuestion) {
    SignInConfirmationModel dialog(state);
    callback(test::tokenFor(test::claims("bob", "bob@example.com", farFuture, 1'700'000'000)));
    const std::uint64_t first = dialog.question();
    callback(test::tokenFor(test::claims("bob", "bob@example.com", farFuture, 1'700'000'001)));
    ASSERT_TRUE(dialog.isAsking());
    EXPECT_NE(dialog.question(), first);
    EXPECT_EQ(questionChanges, 2);

    main().run(dialog.signIn(first));

    ASSERT_TRUE(dialog.isAsking()) << "the second link's question still waits";
    EXPECT_EQ(state->currentUser(), std::nullopt);
    EXPECT_FALSE(log().containsFragment("[App] Logged in as"));
    EXPECT_FALSE(log().containsFragment("[App] Login failed"));
}

}  // namespace
}  // namespace folivar
