// The question asked before a sign-in callback this program did not start, on a real AppState
// over temporary namespaces (no keyring, the relay a closed port): which callbacks ask, what the
// dialog says, and that Cancel and a refused token change nothing. Confirming, which stores the
// token, runs against a real keyring in tests/app/signin.
#include "app/auth/SignInConfirmationModel.h"
#include "app/support/AppStateFixture.h"
#include "core/auth/AuthError.h"
#include "core/auth/TestTokens.h"

#include <gtest/gtest.h>

namespace folivar {
namespace {

constexpr std::int64_t farFuture = 4'000'000'000;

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
    EXPECT_EQ(dialog.heading(), "");

    // No state, a state never issued here: both ask.
    for (const std::optional<std::string>& loginState : {std::optional<std::string>(), std::optional<std::string>("forged")}) {
        callback(test::tokenFor("mallory", "mallory@example.com", farFuture), loginState);
        ASSERT_TRUE(dialog.isAsking());
        EXPECT_EQ(dialog.heading(), "Sign in as mallory@example.com?");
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
    EXPECT_EQ(dialog.heading(), "Sign in as second@example.com?");
    EXPECT_EQ(state->signInToConfirm()->id, "second");
}

TEST_F(SignInConfirmationModelTest, ReplacingTheSignedInUserAsksEvenWithTheStateOfASignInStartedHere) {
    AuthUser ada{"ada", "ada@example.com", std::chrono::sys_seconds(std::chrono::seconds(farFuture))};
    main().run(state->completeLogin(ada, false));
    ASSERT_EQ(state->currentUser(), ada);

    callback(test::tokenFor("bob", "bob@example.com", farFuture), state->loginStates().issue());

    SignInConfirmationModel dialog(state);
    ASSERT_TRUE(dialog.isAsking());
    EXPECT_EQ(dialog.heading(), "Sign in as bob@example.com?");
    EXPECT_NE(dialog.body().find("You are signed in as ada@example.com"), std::string::npos) << dialog.body();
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

}  // namespace
}  // namespace folivar
