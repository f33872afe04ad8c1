// The merge-data prompt's answers on a real AppState over temporary namespaces (no keyring,
// the relay a closed port): both choices complete the waiting sign-in with their own namespace
// outcome, each prompt answers only for the account it names, and without a waiting sign-in the
// buttons change nothing.
#include "app/OnCore.h"
#include "app/auth/MergeDataPromptModel.h"
#include "app/support/AppStateFixture.h"
#include "core/storage/UserDataDirectory.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace folivar {
namespace {

AuthUser userNamed(const std::string& id) {
    return AuthUser{id, id + "@example.com", std::chrono::sys_seconds(std::chrono::hours(24 * 365 * 100))};
}

class MergeDataPromptModelTest : public ::testing::Test, public test::AppStateFixture {
protected:
    void start() { state = startLoaded(AppState::Settings{"", unreachableServers()}); }

    StoreMetadata createAnonymousStore(const std::string& name) {
        auto stores = state->storeManager();
        return main().run(onCore(main().coreExecutor(), stores->createStore(name, {}, false)));
    }

    bool userHasStore(const std::string& userId, const std::string& storeId) const {
        return std::filesystem::exists(UserDataDirectory::getDataDirectory(userId, state->rootDirectory()) / "stores" /
                                       storeId);
    }

    std::shared_ptr<AppState> state;
};

TEST_F(MergeDataPromptModelTest, EachChoiceCompletesTheWaitingSignInWithItsOwnNamespace) {
    struct Case {
        const char* userId;
        bool merge;
    };
    const Case cases[] = {{"fresh", false}, {"merging", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.userId);
        test::ScopedEnv instance("FOLIVAR_INSTANCE", c.userId);
        start();
        const StoreMetadata notes = createAnonymousStore("Notes");
        main().run(state->handleLoginSuccess(userNamed(c.userId)));
        ASSERT_TRUE(state->showMergePrompt());
        MergeDataPromptModel prompt(state);
        EXPECT_EQ(prompt.signedInAs(), "Signed in as " + std::string(c.userId) + "@example.com");

        // The sheet closes as the completion begins, before the session has been switched.
        const auto anonymousSession = state->storeManager();
        bool closedBeforeTheSwitch = false;
        state->showMergePromptChanged().connect([&] {
            if (!state->showMergePrompt()) closedBeforeTheSwitch = state->storeManager() == anonymousSession;
        });
        main().run(c.merge ? prompt.mergeMyData() : prompt.startFresh());

        EXPECT_TRUE(closedBeforeTheSwitch);
        EXPECT_FALSE(state->showMergePrompt());
        EXPECT_EQ(state->pendingLoginUser(), std::nullopt);
        EXPECT_EQ(state->currentUser(), userNamed(c.userId));
        EXPECT_EQ(userHasStore(c.userId, notes.id), c.merge);
        EXPECT_EQ(log().contains("[App] Merged anonymous data to user " + std::string(c.userId)), c.merge);
        const auto& stores = state->stores();
        EXPECT_EQ(std::any_of(stores.begin(), stores.end(), [&](const StoreMetadata& s) { return s.id == notes.id; }),
                  c.merge);
        EXPECT_TRUE(std::filesystem::exists(UserDataDirectory::getDataDirectory(std::nullopt, state->rootDirectory()) /
                                            "stores" / notes.id))
            << "neither choice removes the anonymous data";
        state.reset();
    }
}

// A prompt names the sign-in that waited as it was made, for its whole life: when a newer sign-in
// takes the waiting one's place, the old prompt neither re-labels itself nor answers for the
// newer account; only a prompt made for the newer one completes it.
TEST_F(MergeDataPromptModelTest, APromptAnswersOnlyForTheAccountItNames) {
    start();
    const StoreMetadata notes = createAnonymousStore("Notes");
    main().run(state->handleLoginSuccess(userNamed("ada")));
    MergeDataPromptModel adasPrompt(state);
    main().run(state->handleLoginSuccess(userNamed("bob")));
    ASSERT_EQ(state->pendingLoginUser(), userNamed("bob"));
    EXPECT_EQ(adasPrompt.signedInAs(), "Signed in as ada@example.com");

    for (bool merge : {true, false}) {
        main().run(merge ? adasPrompt.mergeMyData() : adasPrompt.startFresh());
        EXPECT_EQ(state->currentUser(), std::nullopt);
        EXPECT_TRUE(state->showMergePrompt());
        EXPECT_EQ(state->pendingLoginUser(), userNamed("bob"));
    }
    main().run(state->answerMergePrompt(userNamed("ada"), true));
    EXPECT_EQ(state->currentUser(), std::nullopt);

    MergeDataPromptModel bobsPrompt(state);
    EXPECT_EQ(bobsPrompt.signedInAs(), "Signed in as bob@example.com");
    main().run(bobsPrompt.mergeMyData());
    EXPECT_EQ(state->currentUser(), userNamed("bob"));
    EXPECT_TRUE(userHasStore("bob", notes.id));
    EXPECT_FALSE(userHasStore("ada", notes.id));
    EXPECT_EQ(bobsPrompt.signedInAs(), "Signed in as bob@example.com") << "the closing prompt keeps its text";
}

TEST_F(MergeDataPromptModelTest, WithoutAWaitingSignInTheButtonsChangeNothing) {
    start();
    createAnonymousStore("Notes");
    // The sheet shown with nobody waiting, as a binding may leave it.
    state->setShowMergePrompt(true);
    MergeDataPromptModel prompt(state);
    EXPECT_EQ(prompt.signedInAs(), std::nullopt);
    const auto session = state->storeManager();
    const int sessionsBefore = test::countLinesStartingWith(log(), "[App] Initializing session");

    main().run(prompt.startFresh());
    main().run(prompt.mergeMyData());

    EXPECT_TRUE(state->showMergePrompt()) << "the sheet stays";
    EXPECT_EQ(state->currentUser(), std::nullopt);
    EXPECT_EQ(state->storeManager(), session);
    EXPECT_EQ(test::countLinesStartingWith(log(), "[App] Initializing session"), sessionsBefore);
}

}  // namespace
}  // namespace folivar
