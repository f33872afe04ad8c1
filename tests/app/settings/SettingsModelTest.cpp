/*
 * Drives the settings page model against a loaded state and a real registry in temporary folders.
 * Deleting takes two steps: a request stores the choice and opens the alert, then a confirmation
 * closes the alert and starts a task that needs the main actor to run. The deletion tests check
 * the immediate effects first, run the main actor until the work has ended, and then look at the
 * rows, the folder or the log. The choice is cleared at the end of a failed deletion as well as a
 * successful one.
 */
#include "SettingsTestSupport.h"
#include "app/settings/SettingsModel.h"

#include <gtest/gtest.h>

namespace folivar {
namespace {

using Item = SettingsModel::MenuItem;

class SettingsModelTest : public ::testing::Test, public test::SettingsFixture {
protected:
    // Made after the fixture base has loaded the state, and destroyed before that base lets go of
    // it.
    std::shared_ptr<SettingsModel> model = SettingsModel::create(state);
};

TEST_F(SettingsModelTest, RowsFollowTheStoreStateWithZeroAndOfflineForMissingEntries) {
    // The system store is never listed, so a fresh session has no rows.
    EXPECT_TRUE(model->rows().empty());

    auto first = createStore("First");
    auto second = createStore("Second");
    // Each store gets one of the two entries, so each row has one value from the state and one
    // default.
    state->setStoreItemCounts({{first.id, 3}});
    state->setStoreSyncStatuses({{second.id, StoreSyncStatus::pending(3)}});

    auto rows = model->rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].store.id, first.id);
    EXPECT_EQ(rows[0].itemCount, 3);
    EXPECT_EQ(rows[0].syncStatus, StoreSyncStatus::offline());
    EXPECT_EQ(rows[1].store.id, second.id);
    EXPECT_EQ(rows[1].itemCount, 0);
    EXPECT_EQ(rows[1].syncStatus, StoreSyncStatus::pending(3));
}

TEST_F(SettingsModelTest, SharingIsOfferedForSyncedStoresWhileSomeoneIsSignedIn) {
    auto synced = createStore("Synced");
    auto local = createStore("Local", {}, true);
    // The divider is part of the list, so its place before the delete item is checked too.
    const std::vector<Item> withSharing{Item::editTags, Item::sharing, Item::divider, Item::deleteStore};
    const std::vector<Item> without{Item::editTags, Item::divider, Item::deleteStore};

    EXPECT_EQ(model->menuItems(synced), without);
    EXPECT_EQ(model->menuItems(local), without);
    // The menu is decided anew at each opening.
    state->setCurrentUser(AuthUser{.id = "u1", .email = "ada@example.com", .expiresAt = {}});
    EXPECT_EQ(model->menuItems(synced), withSharing);
    EXPECT_EQ(model->menuItems(local), without);
    state->setCurrentUser(std::nullopt);
    EXPECT_EQ(model->menuItems(synced), without);
}

TEST_F(SettingsModelTest, CancelKeepsTheStoreAndTheNextChoiceNamesItsOwnStore) {
    auto first = createStore(R"(My "big" store)");
    auto second = createStore("Second");
    EXPECT_EQ(model->deleteAlertMessage(), std::nullopt);

    model->requestDelete(first);
    EXPECT_TRUE(model->showDeleteConfirmation());
    EXPECT_EQ(model->deleteAlertMessage(),
              R"(Are you sure you want to delete "My "big" store"? This will permanently delete all items in this store.)");
    model->cancelDelete();
    EXPECT_EQ(model->storeToDelete(), std::nullopt);
    EXPECT_FALSE(model->showDeleteConfirmation());
    // Nothing signals that a deletion did not happen, so the main actor gets 50 ms in which a
    // wrongly started one would show.
    main().runFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(std::filesystem::exists(storeFolder(first.id)));
    EXPECT_EQ(state->stores().size(), 2u);

    model->requestDelete(second);
    EXPECT_EQ(model->deleteAlertMessage(),
              R"(Are you sure you want to delete "Second"? This will permanently delete all items in this store.)");

    // "Delete" with no store chosen does nothing.
    model->cancelDelete();
    model->confirmDelete();
    main().runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(state->stores().size(), 2u);
    EXPECT_EQ(test::countLinesStartingWith(log(), "[Settings] "), 0);
}

TEST_F(SettingsModelTest, DeleteRemovesTheFolderAndTheRowThenForgetsTheChoice) {
    auto doomed = createStore("Doomed");
    auto kept = createStore("Kept");
    model->requestDelete(doomed);
    model->confirmDelete();
    // The alert closes at once; the store stays chosen until the deletion has ended.
    EXPECT_FALSE(model->showDeleteConfirmation());
    // The main actor has not run since the confirmation, so the choice is still there to
    // dereference.
    EXPECT_EQ(model->storeToDelete()->id, doomed.id);

    ASSERT_TRUE(main().runUntil([&] { return !model->storeToDelete(); }));
    EXPECT_FALSE(std::filesystem::exists(storeFolder(doomed.id)));
    EXPECT_EQ(registered(doomed.id), std::nullopt);
    ASSERT_EQ(state->stores().size(), 1u);
    EXPECT_EQ(state->stores()[0].id, kept.id);
}

TEST_F(SettingsModelTest, FailedDeletionIsLoggedOnceAndLeavesTheRow) {
    auto store = createStore("Stubborn");
    // Set up after the store exists; the trigger aborts the delete with this text, which the log
    // line then carries after its prefix.
    refuseRegistry("DELETE", "deletion refused");
    model->requestDelete(store);
    model->confirmDelete();

    ASSERT_TRUE(main().runUntil([&] { return !model->storeToDelete(); }));
    EXPECT_EQ(test::linesStartingWith(log(), "[Settings] "),
              std::vector<std::string>{"[Settings] Failed to delete store: deletion refused"});
    ASSERT_EQ(state->stores().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(storeFolder(store.id)));
}

TEST_F(SettingsModelTest, DeletionEndsQuietlyWhenThePageHasGone) {
    auto store = createStore("Gone");
    model->requestDelete(store);
    model->confirmDelete();
    // Drops the test's reference while the deletion is pending. With no model left to ask, the
    // refresh line in the log marks the end.
    model.reset();
    ASSERT_TRUE(waitForRefresh(0));
    EXPECT_TRUE(state->stores().empty());
    EXPECT_FALSE(std::filesystem::exists(storeFolder(store.id)));
}

TEST_F(SettingsModelTest, ComingIntoViewReloadsTheStoreState) {
    auto stores = state->storeManager();
    // Calls the store manager directly, because the fixture's createStore would refresh the state
    // itself and hide what is tested.
    auto created = main().run(onCore(main().coreExecutor(), stores->createStore("Unseen", {}, false)));
    EXPECT_TRUE(state->stores().empty());
    model->pageAppeared();
    ASSERT_TRUE(waitForRefresh(1));
    ASSERT_EQ(state->stores().size(), 1u);
    EXPECT_EQ(state->stores()[0].id, created.id);
}

}  // namespace
}  // namespace folivar
