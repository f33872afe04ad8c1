/*
 * Drives session changes on a started application state and observes them through its published
 * fields, the log and the folders on disk. A switch of user replaces the store manager, so the
 * tests keep the old managers and announce changes on them to see that they no longer reach the
 * state. The rest covers which folders a user id may create and with what mode, how long a started
 * task keeps the state alive, and when field signals fire. Work on stores and views is sent to the
 * core executor while the test thread runs the main actor until it is done.
 */
#include "app/OnCore.h"
#include "app/support/AppStateFixture.h"
#include "support/FileModes.h"
#include "support/ScopedUmask.h"

#include <gtest/gtest.h>

namespace folivar {
namespace {

class AppStateSession : public ::testing::Test, public test::AppStateFixture {
protected:
    // Reports a change of `key` in the system store without writing anything, so a test sees the
    // reaction to the key alone. The callers read the log as soon as this returns and so rely on
    // the listeners having run by then.
    void announce(const std::shared_ptr<StoreManager>& stores, const std::string& key) {
        main().run(onCore(main().coreExecutor(), stores->notifyChange(StoreManager::systemStoreId, key)));
    }
};

TEST_F(AppStateSession, ViewKeysOfTheSystemStoreRefreshTheViewsOtherKeysDoNot) {
    installApp(defaultRoot(), "notes");
    auto state = startLoaded();
    ASSERT_EQ(state->views().size(), 1u);
    // A view written without announcement (as a sync would bring it) shows only after a refresh.
    auto views = state->viewManager();
    JSONObject noConfig;
    auto added = main().run(onCore(main().coreExecutor(), views->createView("notes", "Later", "*", std::nullopt, noConfig)));
    // Start-up may have refreshed the views already, so the check below compares with this count
    // and not with zero.
    int refreshesBefore = test::countLinesStartingWith(log(), "[App] Refreshed views");

    announce(state->storeManager(), "_meta");
    announce(state->storeManager(), "viewer");
    EXPECT_EQ(state->views().size(), 1u);
    EXPECT_EQ(test::countLinesStartingWith(log(), "[App] System store changed"), 0);
    EXPECT_EQ(test::countLinesStartingWith(log(), "[App] Refreshed views"), refreshesBefore);

    // The same call with the view prefix is the counterpart to the two keys above: the list grows
    // from 1 to 2 only now, although the view was stored before any announcement.
    announce(state->storeManager(), "view:" + added.id);
    EXPECT_TRUE(log().contains("[App] System store changed: view:" + added.id + ", refreshing views"));
    ASSERT_EQ(state->views().size(), 2u);
    EXPECT_EQ(state->views()[1].id, added.id);
    EXPECT_TRUE(log().contains("[App] Refreshed views: 2 views loaded"));
}

TEST_F(AppStateSession, SessionSwitchReplacesServicesAndRemovesTheOldListener) {
    auto state = startLoaded();
    auto anonymous = state->storeManager();
    ASSERT_NE(anonymous, nullptr);

    main().run(state->initializeSession(std::string("alice")));
    auto alice = state->storeManager();
    ASSERT_NE(alice, nullptr);
    EXPECT_NE(alice, anonymous);
    EXPECT_EQ(alice->getDataDirectory(), defaultRoot() / "data" / "users" / "alice");
    EXPECT_TRUE(std::filesystem::exists(defaultRoot() / "data" / "users" / "alice" / "platform.sqlite"));
    // One switch removes one listener, that of the anonymous session; the switch to bob brings the
    // total to 2 by removing alice's.
    EXPECT_EQ(test::countLinesStartingWith(log(), "[StoreManager] Removed change listener "), 1);
    EXPECT_TRUE(log().contains("[App] Initializing session for user: alice"));
    EXPECT_TRUE(log().contains("[App] Session initialized for user: alice"));
    EXPECT_TRUE(log().contains("[BridgeHandler] Cleaned up all state"));
    EXPECT_TRUE(log().contains("[StoreManager] Cleaned up all state"));

    main().run(state->initializeSession(std::string("bob")));
    EXPECT_EQ(test::countLinesStartingWith(log(), "[StoreManager] Removed change listener "), 2);

    // Only the current session's system store reaches the state.
    announce(anonymous, "view:A");
    announce(alice, "view:B");
    EXPECT_EQ(test::countLinesStartingWith(log(), "[App] System store changed"), 0);
    // Shows that announcements do arrive, without which the zero above would prove nothing.
    announce(state->storeManager(), "view:C");
    EXPECT_EQ(test::countLinesStartingWith(log(), "[App] System store changed"), 1);
}

// The published lists and the selection are left to the callers of a switch.
TEST_F(AppStateSession, SessionSwitchLeavesPublishedStateAlone) {
    installApp(defaultRoot(), "notes");
    auto state = startLoaded();
    auto views = state->views();
    auto selected = state->selectedViewId();
    int viewSignals = 0;
    state->viewsChanged().connect([&] { ++viewSignals; });

    main().run(state->initializeSession(std::string("alice")));

    EXPECT_EQ(state->views(), views);
    EXPECT_EQ(state->selectedViewId(), selected);
    EXPECT_EQ(viewSignals, 0);
}

// A user id that cannot name a folder never becomes a path: no session instead.
TEST_F(AppStateSession, UserIdThatIsNoFolderNameOpensNoSession) {
    auto state = startLoaded();
    for (const std::string userId : {"..", "a/b", ""}) {
        SCOPED_TRACE("user id \"" + userId + "\"");
        main().run(state->initializeSession(userId));
        EXPECT_EQ(state->storeManager(), nullptr);
        // The line is written even though no store manager exists, so it cannot be taken as a sign
        // that a session is open.
        EXPECT_TRUE(log().contains("[App] Session initialized for user: " + userId));
    }
    // Used as paths below data/users, "a/b" would have left a folder "a" there, and ".." would
    // have put the database straight into data.
    EXPECT_FALSE(std::filesystem::exists(defaultRoot() / "data" / "users" / "a"));
    EXPECT_FALSE(std::filesystem::exists(defaultRoot() / "data" / "platform.sqlite"));
}

// Whatever the umask allows, the root, the namespaces and the folders between them are the
// owner's alone from the moment they exist.
TEST_F(AppStateSession, DataFoldersArePrivateToTheirOwner) {
    // A umask of 0 removes no permission bits, so the 0700 found below can only come from the code
    // that makes the folders.
    test::ScopedUmask openUmask(0);
    auto state = startLoaded();
    main().run(state->initializeSession(std::string("u1")));
    ASSERT_NE(state->storeManager(), nullptr);
    // The empty path stands for the root itself, as joining it to the root names the same folder.
    for (const auto& folder : {std::filesystem::path(), std::filesystem::path("data"),
                               std::filesystem::path("data/anonymous"), std::filesystem::path("data/users"),
                               std::filesystem::path("data/users/u1")}) {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(test::modeOf(defaultRoot() / folder), 0700u);
    }
}

// A screen's task refers to the state without owning it; the state stays until the task ends
// even when every other owner has let go of it.
TEST_F(AppStateSession, StartedTaskKeepsTheStateAliveUntilItEnds) {
    auto state = startLoaded();
    std::weak_ptr<AppState> weak = state;
    bool ended = false;
    // Takes a plain pointer so that the task adds no owner of its own; only startTask() can then
    // be what keeps the state alive.
    auto refreshThenMark = [](AppState* target, bool& done) -> Task<void> {
        co_await target->refreshViews();
        done = true;
    };
    state->startTask(refreshThenMark(state.get(), ended));
    // The task still has work to do here, so the state loses the test's reference while it is in
    // use.
    state.reset();

    EXPECT_FALSE(weak.expired());
    EXPECT_TRUE(main().runUntil([&] { return ended; }));
    // Waited for separately, because `done` is set inside the coroutine and the state is let go of
    // only after that.
    EXPECT_TRUE(main().runUntil([&] { return weak.expired(); }));
}

TEST_F(AppStateSession, PublishedFieldsSignalEveryAssignment) {
    auto state = startLoaded();
    int selections = 0;
    int settings = 0;
    state->selectedViewIdChanged().connect([&] { ++selections; });
    state->showSettingsChanged().connect([&] { ++settings; });

    state->setSelectedViewId(std::string("A"));
    // Assigning the value it already holds must signal again, which makes 2 signals for two
    // assignments of "A".
    state->setSelectedViewId(std::string("A"));
    state->setShowSettings(false);

    EXPECT_EQ(selections, 2);
    EXPECT_EQ(settings, 1);
    EXPECT_EQ(state->selectedViewId(), "A");
}

}  // namespace
}  // namespace folivar
