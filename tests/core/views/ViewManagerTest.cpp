/*
 * Runs the view manager against a real StoreManager in a temporary directory and checks the
 * records it keeps in the system store, what it returns and the lines it logs. Views live under
 * "view:" plus their id, and the tests reach the same store directly, both to inspect what the
 * manager wrote and to plant records it would not write itself. The fixture bootstraps the system
 * store before each test; one test outside the fixture skips that step to show that the operations
 * then fail with a typed error.
 */
#include "core/views/ViewManager.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <regex>

namespace folivar {
namespace {

using test::LogCapture;
using test::TempDir;

// Declaration order matters: root supplies the path for storeManager, which in turn is passed to
// views. Manager and test share that one StoreManager, so each sees the other's writes.
struct ViewManagerFixture : ::testing::Test {
    TempDir root;
    std::shared_ptr<StoreManager> storeManager = std::make_shared<StoreManager>(root.path());
    ViewManager views{storeManager};

    void SetUp() override { runSync(storeManager->bootstrapSystemStore()); }

    std::shared_ptr<Store> systemStore() { return runSync(storeManager->getStore(StoreManager::systemStoreId)); }
    // A record written straight into the system store, as another device's sync would.
    void put(const std::string& key, JSONValue value) { runSync(systemStore()->set(key, std::move(value))); }
    // Keeps the order listViews() returned, so comparing with a vector checks sorting as well as
    // membership.
    std::vector<std::string> listedIds() {
        std::vector<std::string> ids;
        for (const auto& view : runSync(views.listViews())) ids.push_back(view.id);
        return ids;
    }
};

// A null createdAt leaves the key out altogether; other values, including text that is no time,
// are stored as given.
JSONObject stored(const std::string& id, JSONValue createdAt) {
    JSONObject object{{"id", id}, {"appId", "app"}, {"name", "View " + id}, {"stores", "*"}, {"config", JSONObject{}}};
    if (!createdAt.isNull()) object.emplace("createdAt", std::move(createdAt));
    return object;
}

TEST_F(ViewManagerFixture, CreatedViewIsStoredUnderItsKeyAndListed) {
    // Bootstrapping alone must not make the store look as if it held views.
    EXPECT_FALSE(runSync(views.hasViews()));
    LogCapture logs;
    const auto created = runSync(views.createView("app", "Personal", "*", std::nullopt, JSONObject{{"k", 1}}));
    // The id is uppercase hex in groups of 8-4-4-4-12. regex_match covers the whole string, so
    // lowercase digits or surrounding braces would fail.
    EXPECT_TRUE(std::regex_match(created.id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    EXPECT_TRUE(logs.contains("[ViewManager] Created view: Personal (" + created.id + ") writeStore: none"));

    const auto value = runSync(systemStore()->get("view:" + created.id));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, created.toJSONValue());
    EXPECT_FALSE((*value)["writeStoreId"]);

    const auto listed = runSync(views.listViews());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "Personal");
    EXPECT_EQ(listed[0].config, (JSONObject{{"k", 1}}));
    // Compared in whole milliseconds because the stored form keeps no finer part, while the
    // returned view may still carry one.
    EXPECT_EQ(StoreMetadata::millisecondsSince1970(listed[0].createdAt),
              StoreMetadata::millisecondsSince1970(created.createdAt));
    EXPECT_TRUE(runSync(views.hasViews()));

    const auto withWriteStore = runSync(views.createView("app", "Work", "#work", "S1", JSONObject{}));
    EXPECT_TRUE(logs.contains("[ViewManager] Created view: Work (" + withWriteStore.id + ") writeStore: S1"));
    EXPECT_EQ(runSync(views.getView(withWriteStore.id))->writeStoreId, "S1");
}

TEST_F(ViewManagerFixture, ListIsOldestFirstWithEqualTimesInIdOrder) {
    put("view:C", stored("C", 2'000));
    put("view:B", stored("B", 1'000));
    put("view:A", stored("A", 2'000));
    // A fractional time sorts among the integer ones: 500.5 comes before 1'000. A and C tie at
    // 2'000 and fall back to their ids, although C was written first.
    put("view:D", stored("D", 500.5));
    EXPECT_EQ(listedIds(), (std::vector<std::string>{"D", "B", "A", "C"}));
}

TEST_F(ViewManagerFixture, ListLeavesOutRecordsThatDoNotRead) {
    put("view:A", stored("A", 1));
    auto nameless = stored("B", 2);
    nameless.erase("name");
    put("view:B", nameless);
    put("view:C", JSONArray{"not", "a", "record"});
    put("view:D", stored("D", 3));
    // The last two are valid records with time 0 and would head the list if their keys matched.
    // "_view:F" shows that the prefix has to stand at the start of the key.
    put("other:E", stored("E", 0));
    put("_view:F", stored("F", 0));
    EXPECT_EQ(listedIds(), (std::vector<std::string>{"A", "D"}));
}

TEST_F(ViewManagerFixture, RecordWithoutCreationTimeListsLastAtTheTimeOfListing) {
    put("view:A", stored("A", nullptr));
    put("view:B", stored("B", "yesterday"));
    put("view:C", stored("C", 1));
    // Taken after the records were written, so a later createdAt can only come from the listing.
    // The order of A and B is left open; only C's first place is fixed.
    const auto before = std::chrono::system_clock::now();
    const auto listed = runSync(views.listViews());
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].id, "C");
    EXPECT_GE(listed[1].createdAt, before);
    EXPECT_GE(listed[2].createdAt, before);
}

TEST_F(ViewManagerFixture, UpdateReplacesOrCreatesTheRecord) {
    auto view = runSync(views.createView("app", "Old", "*", std::nullopt, JSONObject{}));
    view.name = "New";
    view.writeStoreId = "S";
    LogCapture logs;
    runSync(views.updateView(view));
    EXPECT_TRUE(logs.contains("[ViewManager] Updated view: New (" + view.id + ")"));
    const auto read = runSync(views.getView(view.id));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name, "New");
    EXPECT_EQ(read->writeStoreId, "S");

    // Five milliseconds after the epoch, so this view sorts ahead of the one created just now. Its
    // id was never stored before, which makes the update act as an insert.
    ViewConfiguration fresh{"FRESH", "app", "Fresh", "#a", std::nullopt, {}, Timestamp(std::chrono::milliseconds(5))};
    runSync(views.updateView(fresh));
    EXPECT_EQ(listedIds(), (std::vector<std::string>{"FRESH", view.id}));
}

TEST_F(ViewManagerFixture, GetGivesNothingForMissingOrInvalidRecords) {
    EXPECT_FALSE(runSync(views.getView("missing")));
    // The record exists but lacks three required texts; the result is the same empty optional as
    // for a missing key, not an error.
    put("view:BAD", JSONObject{{"id", "BAD"}});
    EXPECT_FALSE(runSync(views.getView("BAD")));
}

TEST_F(ViewManagerFixture, DeleteRemovesTheRecordAndAcceptsUnknownIds) {
    const auto view = runSync(views.createView("app", "Gone", "*", std::nullopt, JSONObject{}));
    LogCapture logs;
    runSync(views.deleteView(view.id));
    EXPECT_TRUE(logs.contains("[ViewManager] Deleted view: " + view.id));
    EXPECT_FALSE(runSync(systemStore()->get("view:" + view.id)));
    EXPECT_FALSE(runSync(views.hasViews()));

    // Deleting an unknown id neither throws nor goes unlogged: it gives the same line as a real
    // removal.
    runSync(views.deleteView("never-existed"));
    EXPECT_TRUE(logs.contains("[ViewManager] Deleted view: never-existed"));
}

TEST(ViewManagerWithoutSystemStore, EveryOperationFailsWithoutALogLine) {
    TempDir root;
    auto storeManager = std::make_shared<StoreManager>(root.path());
    // Another store exists, so the failures below come from the system store's absence and not
    // from an empty manager.
    runSync(storeManager->createStore("Ordinary", {}, false));
    ViewManager views(storeManager);
    // Capture starts after the store is created, so anything logged by that step does not count
    // against the final check.
    LogCapture logs;

    // Generic because the operations yield tasks of different types. Each task is created before
    // the try block is entered, so the error has to surface while runSync runs it, not from the
    // call that made it.
    auto expectUnavailable = [](auto task) {
        try {
            runSync(std::move(task));
            // Without this, an operation that wrongly succeeded would pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const ViewManagerError& error) {
            EXPECT_EQ(error.kind(), ViewManagerError::Kind::systemStoreNotAvailable);
            EXPECT_EQ(error.message(), "System store is not available");
        }
    };
    expectUnavailable(views.listViews());
    expectUnavailable(views.getView("V"));
    expectUnavailable(views.createView("app", "Personal", "*", std::nullopt, JSONObject{}));
    expectUnavailable(views.updateView(ViewConfiguration{"V", "app", "n", "*", std::nullopt, {}, {}}));
    expectUnavailable(views.deleteView("V"));
    // A missing system store is an error here too, not an answer of false.
    expectUnavailable(views.hasViews());
    EXPECT_TRUE(logs.lines().empty());
}

TEST(ViewManagerError, Messages) {
    EXPECT_EQ(ViewManagerError::viewNotFound("V1").message(), "View not found: V1");
    EXPECT_EQ(ViewManagerError::systemStoreNotAvailable().message(), "System store is not available");
}

}  // namespace
}  // namespace folivar
