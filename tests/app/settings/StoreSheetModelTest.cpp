/*
 * Drives the sheets for making and editing a store against a real registry. Pressing the action
 * returns at once with the busy flag set, and the work goes on when the main actor runs. On
 * success the state is refreshed and the callback reports closing; on failure the form gets a
 * caption and the busy flag drops. A test waits for the presenter's flag where it expects success
 * and for the busy flag where it expects failure; after a cancel it waits for the refresh in the
 * log.
 */
#include "SettingsTestSupport.h"
#include "app/settings/EditStoreSheetModel.h"
#include "app/settings/NewStoreSheetModel.h"

#include <gtest/gtest.h>

namespace folivar {
namespace {

using Tags = std::set<std::string>;

// Both sheets against a real store registry; `presented` stands for the presenter's flag.
class StoreSheetModelTest : public ::testing::Test, public test::SettingsFixture {
protected:
    std::shared_ptr<NewStoreSheetModel> newSheet() {
        return NewStoreSheetModel::create(state, [this](bool value) { presented = value; });
    }
    std::shared_ptr<EditStoreSheetModel> editSheet(const StoreMetadata& store) {
        auto sheet = EditStoreSheetModel::create(state, store, [this](bool value) { presented = value; });
        sheet->appeared();
        return sheet;
    }

    bool presented = true;
};

TEST_F(StoreSheetModelTest, CreateIsEnabledOnlyForANameWithMoreThanBlanks) {
    auto sheet = newSheet();
    struct Case {
        const char* name;
        bool enabled;
    };
    // A line break is not a blank to the form's trimming, so "\n" counts as a name.
    const Case cases[] = {{"", false}, {"   ", false}, {"\t\u00A0", false}, {" a ", true}, {"\n", true}};
    for (const Case& c : cases) {
        sheet->form().name = c.name;
        EXPECT_EQ(sheet->canCreate(), c.enabled) << c.name;
        EXPECT_EQ(sheet->isActionEnabled(), c.enabled) << c.name;
    }
}

TEST_F(StoreSheetModelTest, CreateStoresTrimmedNameAndTagsRefreshesAndCloses) {
    auto sheet = newSheet();
    sheet->form().name = "  Work Notes\t";
    sheet->form().tagsText = " work, #personal , ,projects,";
    sheet->form().isOfflineOnly = true;
    sheet->createStore();
    // Busy at once: the button is disabled until the task ends.
    EXPECT_TRUE(sheet->isCreating());
    EXPECT_FALSE(sheet->isActionEnabled());

    // By the time the callback comes the state is refreshed, so it can be read without running the
    // main actor again.
    ASSERT_TRUE(main().runUntil([&] { return !presented; }));
    ASSERT_EQ(state->stores().size(), 1u);
    const StoreMetadata& store = state->stores()[0];
    EXPECT_EQ(store.name, "Work Notes");
    EXPECT_EQ(store.tags, (Tags{"work", "personal", "projects"}));
    EXPECT_TRUE(store.isOfflineOnly);
    // Still busy after success: the button stays disabled while the sheet closes, so waiting for
    // this flag to drop would not work here.
    EXPECT_TRUE(sheet->isCreating());
    EXPECT_EQ(sheet->form().errorMessage, std::nullopt);
}

TEST_F(StoreSheetModelTest, FailedCreationShowsItsCaptionAndKeepsTheFormOpen) {
    refuseRegistry("INSERT", "disk full");
    auto sheet = newSheet();
    sheet->form().name = "Doomed";
    sheet->form().tagsText = "a, b";
    sheet->createStore();
    ASSERT_TRUE(main().runUntil([&] { return !sheet->isCreating(); }));

    EXPECT_EQ(sheet->form().errorMessage, "Failed to create store: disk full");
    EXPECT_TRUE(presented);
    EXPECT_EQ(sheet->form().name, "Doomed");
    EXPECT_EQ(sheet->form().tagsText, "a, b");
    EXPECT_TRUE(sheet->isActionEnabled());
    EXPECT_TRUE(state->stores().empty());
    // Nothing of it is logged.
    EXPECT_FALSE(log().containsFragment("disk full"));

    // The next press clears the caption before it tries again.
    sheet->createStore();
    // Checked before the main actor runs, so the press itself must clear the caption. The trigger
    // is still in place, and the second try is run to its end before the fixture goes.
    EXPECT_EQ(sheet->form().errorMessage, std::nullopt);
    ASSERT_TRUE(main().runUntil([&] { return !sheet->isCreating(); }));
}

TEST_F(StoreSheetModelTest, CreationRunsToItsEndAfterCancel) {
    auto sheet = newSheet();
    sheet->form().name = "Late";
    sheet->createStore();
    sheet->cancel();
    EXPECT_FALSE(presented);
    // The creation must not depend on the test's reference to the sheet. The presenter's flag is
    // already down, so the wait uses the refresh line instead.
    sheet.reset();
    ASSERT_TRUE(waitForRefresh(1));
    ASSERT_EQ(state->stores().size(), 1u);
    EXPECT_EQ(state->stores()[0].name, "Late");
}

TEST_F(StoreSheetModelTest, EditOpensFilledFromTheStore) {
    auto store = createStore("Projects", {"work", "Home"}, true);
    auto sheet = editSheet(store);
    EXPECT_EQ(sheet->form().name, "Projects");
    EXPECT_EQ(sheet->form().tagsText, "Home, work");
    EXPECT_TRUE(sheet->form().isOfflineOnly);
    EXPECT_TRUE(sheet->isActionEnabled());
    sheet->form().name = " \t";
    EXPECT_FALSE(sheet->isActionEnabled());
}

// SQLite fires an UPDATE OF trigger when the column is named in the statement, even with an equal
// value, so writing the same name back would be refused too.
TEST_F(StoreSheetModelTest, SaveWritesTagsAndSettingButRenamesOnlyAChangedName) {
    auto store = createStore("Projects", {"work", "old"});
    // A rename would fail; saving without one must not try.
    refuseRegistry("UPDATE OF name", "rename refused");
    auto sheet = editSheet(store);
    sheet->form().tagsText = "work, #new";
    sheet->form().isOfflineOnly = true;
    sheet->saveChanges();
    EXPECT_TRUE(sheet->isSaving());
    ASSERT_TRUE(main().runUntil([&] { return !presented; }));

    auto saved = registered(store.id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->name, "Projects");
    // The typed set replaces the stored one: "old" goes because the text no longer names it.
    EXPECT_EQ(saved->tags, (Tags{"work", "new"}));
    EXPECT_TRUE(saved->isOfflineOnly);
    // The list shows the refreshed state.
    EXPECT_EQ(state->stores()[0].tags, (Tags{"work", "new"}));
}

TEST_F(StoreSheetModelTest, SaveTrimsAStoredNameAndAnEmptyTagsFieldRemovesAllTags) {
    // The fixture hands the name over without the form's trimming, so the blanks are left for the
    // save to remove.
    auto store = createStore("  Padded ", {"a", "b"});
    auto sheet = editSheet(store);
    // Empty text reads as an empty set, which is saved as such and not taken as no change.
    sheet->form().tagsText = "";
    sheet->saveChanges();
    ASSERT_TRUE(main().runUntil([&] { return !presented; }));
    auto saved = registered(store.id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->name, "Padded");
    EXPECT_TRUE(saved->tags.empty());
}

TEST_F(StoreSheetModelTest, SaveFailingAtTheTagsKeepsTheNewNameAndTheSheetOpen) {
    auto store = createStore("Before", {"keep"});
    refuseRegistry("UPDATE OF tags", "tags refused");
    auto sheet = editSheet(store);
    sheet->form().name = "After";
    sheet->form().tagsText = "changed";
    sheet->form().isOfflineOnly = true;
    // The name is written before the tags and the setting is not reached: the refused tags leave
    // "After" in the registry and the store still not offline-only.
    sheet->saveChanges();
    ASSERT_TRUE(main().runUntil([&] { return !sheet->isSaving(); }));

    EXPECT_EQ(sheet->form().errorMessage, "Failed to save changes: tags refused");
    EXPECT_TRUE(presented);
    EXPECT_TRUE(sheet->isActionEnabled());
    auto saved = registered(store.id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->name, "After");
    EXPECT_EQ(saved->tags, Tags{"keep"});
    EXPECT_FALSE(saved->isOfflineOnly);
    // Nothing was refreshed: the list still shows the old name.
    EXPECT_EQ(state->stores()[0].name, "Before");
}

}  // namespace
}  // namespace folivar
