// The account section without a keyring or relay (the fixture's session bus leads nowhere, the
// relay is a closed port): what it does signed out, the token field's refusals, and a signed-in
// section whose session has no sync engine or no stored token. tests/app/account runs the
// section against a real keyring and the development relay and auth server.
#include "app/auth/AccountSectionModel.h"
#include "app/support/AppStateFixture.h"
#include "core/auth/AuthError.h"
#include "core/auth/TestTokens.h"

#include <gtest/gtest.h>

namespace folivar {
namespace {

class AccountSectionModelTest : public ::testing::Test, public test::AppStateFixture {
protected:
    void SetUp() override {
        state = startLoaded(AppState::Settings{"", unreachableServers()});
        waitForStartUpUpdateCheck();
        section = AccountSectionModel::create(state, [this](const std::string& uri) { opened.push_back(uri); });
    }

    std::shared_ptr<AppState> state;
    std::shared_ptr<AccountSectionModel> section;
    std::vector<std::string> opened;
};

TEST_F(AccountSectionModelTest, ARefusedTokenIsOnlyLoggedAndTheFieldKeepsItsText) {
    struct Case {
        const char* name;
        std::string token;
        std::string error;
    };
    const Case cases[] = {
        // Blanks enable the button and are submitted as they stand.
        {"blanks", "   ", AuthError::invalidToken().diagnostic()},
        {"two parts", "abc.def", AuthError::invalidToken().diagnostic()},
        {"payload not JSON", test::tokenWithPayloadSegment(test::base64url("not json")), AuthError::invalidToken().diagnostic()},
        {"expired", test::tokenFor("ada", "ada@example.com", 1'000'000'000), AuthError::tokenExpired().diagnostic()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        section->setShowTokenEntry(true);
        section->setTokenInput(c.token);
        EXPECT_TRUE(section->canApplyToken());

        main().run(section->applyManualToken());

        EXPECT_TRUE(log().contains("[Account] Failed to apply token: " + c.error));
        EXPECT_EQ(section->tokenInput(), c.token) << "the field keeps its text";
        EXPECT_TRUE(section->showTokenEntry()) << "the group stays open";
        EXPECT_FALSE(section->isSignedIn());
        EXPECT_FALSE(log().containsFragment("Token applied"));
        if (c.token.size() > 3) {
            EXPECT_FALSE(log().containsFragment(c.token));
        }
    }
}

TEST_F(AccountSectionModelTest, AnEmptyTokenFieldCannotBeAppliedAndApplyingItDoesNothing) {
    EXPECT_FALSE(section->canApplyToken());
    const std::size_t lines = log().lines().size();
    main().run(section->applyManualToken());
    EXPECT_EQ(log().lines().size(), lines);
}

TEST_F(AccountSectionModelTest, SignedOutOrWithoutASyncEngineThereAreNoInvitationsAndNoLines) {
    const std::size_t lines = log().lines().size();
    int changes = 0;
    section->changed().connect([&] { ++changes; });

    main().run(section->loadPendingInvites());
    EXPECT_FALSE(section->isSignedIn());

    // Signed in before sync was configured: the anonymous session's bridge has no engine.
    state->setCurrentUser(AuthUser{"ada", "ada@example.com", std::chrono::sys_seconds(std::chrono::hours(900'000))});
    EXPECT_TRUE(section->isSignedIn());
    EXPECT_EQ(section->userEmail(), "ada@example.com");
    main().run(section->loadPendingInvites());
    main().run(section->acceptInvite(PendingInvite{"invite_1", "store-1", "write", "bob@example.com"}));

    EXPECT_TRUE(section->pendingInvites().empty());
    EXPECT_TRUE(section->inviteRows().empty());
    EXPECT_EQ(section->acceptingInviteId(), std::nullopt) << "the acceptance ended without an engine";
    EXPECT_GT(changes, 0);
    EXPECT_EQ(log().lines().size(), lines) << "none of this writes a line";
}

TEST_F(AccountSectionModelTest, WithoutAStoredTokenThereIsNothingToShowOrCopy) {
    state->setCurrentUser(AuthUser{"ada", "ada@example.com", std::chrono::sys_seconds(std::chrono::hours(900'000))});
    main().run(section->readCurrentToken());
    EXPECT_FALSE(section->hasToken());
    int copies = 0;
    section->copyToken([&](const std::string&) { ++copies; });
    EXPECT_EQ(copies, 0);
}

TEST_F(AccountSectionModelTest, SignInOpensTheLoginPageOfTheConfiguredAuthServer) {
    main().run(section->openLogin());
    ASSERT_EQ(opened.size(), 1u);
    const std::string prefix = "http://127.0.0.1:1/login?callback=folivar://auth&state=";
    ASSERT_TRUE(opened[0].starts_with(prefix)) << opened[0];
    EXPECT_TRUE(state->loginStates().redeem(opened[0].substr(prefix.size())));
}

}  // namespace
}  // namespace folivar
