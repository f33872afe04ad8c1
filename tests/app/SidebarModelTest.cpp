/*
 * Checks the sidebar's rows, selection, update badge, login banner and delete alert. The model
 * works on the shared application state: its actions change that state, and changes made there
 * directly show in its answers. Deleting takes two steps, a request that remembers the view and a
 * confirmation that starts the deletion as a task on the main loop.
 */
#include "app/OnCore.h"
#include "app/SidebarModel.h"
#include "app/support/AppStateFixture.h"

#include <gtest/gtest.h>

namespace folivar {

using namespace std::chrono_literals;
namespace {

class SidebarModelTest : public ::testing::Test, public test::AppStateFixture {
protected:
    ViewConfiguration createView(AppState& state, const std::string& appId, const std::string& name) {
        auto view = main().run(onCore(main().coreExecutor(), state.viewManager()->createView(appId, name, "*", std::nullopt, {})));
        main().run(state.refreshViews());
        return view;
    }
};

TEST_F(SidebarModelTest, RowsCarryTheInstalledAppOrNone) {
    installApp(defaultRoot(), "notes");
    auto state = startLoaded();
    createView(*state, "gone", "Orphan");
    SidebarModel model(state);

    auto rows = model.rows();
    ASSERT_EQ(rows.size(), 2u);
    // This view was not created by the test; startup made it for the installed app, and it comes
    // before the later one.
    EXPECT_EQ(rows[0].view.name, "Personal");
    ASSERT_TRUE(rows[0].app);
    EXPECT_EQ(rows[0].app->name, "notes");
    EXPECT_EQ(rows[1].view.name, "Orphan");
    // A view whose app is not installed keeps its row and merely lacks the app, so it does not
    // vanish from the list.
    EXPECT_FALSE(rows[1].app);
}

TEST_F(SidebarModelTest, SettingsRowAndViewSelectionExcludeEachOther) {
    installApp(defaultRoot(), "notes");
    auto state = startLoaded();
    const std::string viewId = state->views().front().id;
    SidebarModel model(state);

    model.openSettings();
    EXPECT_TRUE(state->showSettings());
    EXPECT_EQ(state->selectedViewId(), std::nullopt);

    // Whoever selects a view closes the settings page; clearing the selection does not.
    state->setSelectedViewId(viewId);
    EXPECT_FALSE(state->showSettings());
    state->setShowSettings(true);
    // Clearing the selection must not close settings, because opening them clears the selection
    // too and would otherwise undo itself.
    model.selectView(std::nullopt);
    EXPECT_TRUE(state->showSettings());
    model.selectView(viewId);
    EXPECT_FALSE(state->showSettings());
    EXPECT_EQ(state->selectedViewId(), viewId);
}

TEST_F(SidebarModelTest, BadgeCountsUpdatesAndBannerFollowsTheUser) {
    auto state = startLoaded();
    SidebarModel model(state);
    EXPECT_EQ(model.updateBadge(), std::nullopt);
    std::vector<AppUpdate> updates(3);
    // Three distinct updates give the text \"3\"; an empty list gives no badge at all, not \"0\".
    for (std::size_t i = 0; i < updates.size(); ++i) updates[i].appId = "app" + std::to_string(i);
    state->setAvailableUpdates(updates);
    EXPECT_EQ(model.updateBadge(), "3");
    state->setAvailableUpdates({});
    EXPECT_EQ(model.updateBadge(), std::nullopt);

    EXPECT_TRUE(model.showsLoginBanner());
    state->setCurrentUser(AuthUser{.id = "u1", .email = "a@example.com", .expiresAt = {}});
    EXPECT_FALSE(model.showsLoginBanner());
}

TEST_F(SidebarModelTest, DeleteAlertQuotesTheNameAndCancelDeletesNothing) {
    installApp(defaultRoot(), "notes");
    auto state = startLoaded();
    auto view = createView(*state, "notes", R"(My "best" view)");
    SidebarModel model(state);
    EXPECT_EQ(model.deleteAlertMessage(), "");

    model.requestDelete(view);
    ASSERT_TRUE(model.viewToDelete());
    // The name is inserted as it is, so its own quotes appear unescaped inside the quotes of the
    // message.
    EXPECT_EQ(model.deleteAlertMessage(),
              R"(Are you sure you want to delete "My "best" view"? This action cannot be undone.)");
    model.cancelDelete();
    EXPECT_FALSE(model.viewToDelete());
    // Gives a deletion started by mistake time to run, so that the unchanged count and the missing
    // log line carry weight.
    main().runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(state->views().size(), 2u);
    EXPECT_EQ(test::countLinesStartingWith(log(), "[App] Deleting view"), 0);
}

TEST_F(SidebarModelTest, DeleteClosesTheAlertBeforeTheDeletionRuns) {
    installApp(defaultRoot(), "notes");
    auto state = startLoaded();
    auto view = createView(*state, "notes", "Doomed");
    SidebarModel model(state);
    model.confirmDelete();  // nothing pending: nothing to delete
    model.requestDelete(view);
    model.confirmDelete();
    // The pending view is cleared during the call while both views are still listed, which shows
    // that the deletion itself waits for the main loop.
    EXPECT_FALSE(model.viewToDelete());
    EXPECT_EQ(state->views().size(), 2u);
    // The started deletion then removes the view (and must end while the state still lives).
    main().runUntil([&] { return log().containsFragment("[App] Delete complete, views count: "); }, 10s);
    ASSERT_EQ(state->views().size(), 1u);
    EXPECT_EQ(state->views().front().name, "Personal");
}

}  // namespace
}  // namespace folivar
