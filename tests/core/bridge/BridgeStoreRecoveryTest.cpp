/*
 * Damages a store's files on disk behind the manager's back and checks what the bridge reports
 * when the store is next used. Both tests call cleanup() before touching the files, then reach the
 * store again through the manager or a request. One kind of damage is repaired and announced as
 * changes; the other makes the opening fail, which must stay distinct from a store that does not
 * exist.
 */
#include "BridgeTestSupport.h"

#include "support/LogCapture.h"

#include <SQLiteCpp/Database.h>

#include <fstream>

namespace folivar {
namespace {

using namespace test;

struct StoreRecovery : BridgeFixture {
    std::string id = create("Work").id;
    fs::path objects() const { return root / "stores" / id / "objects"; }
};

TEST_F(StoreRecovery, RowsAnOpeningRepairsReachSubscriptionsAndListenersAsRemoteChanges) {
    put(id, "a", JSONObject{{"n", 1}});
    put(id, "b", JSONObject{{"n", 2}});
    PageRecorder page;
    handler->registerPushCallback(page.callback(), "V");
    call("subscribe", R"({"subscriptionId":"sub","storeIds":[")" + id + R"("]})", viewWith("*", "V"));
    ASSERT_TRUE(page.messages->empty());

    // What a crash can leave for the next opening: a row whose file is gone, a file without a row.
    manager->cleanup();
    fs::remove(objects() / "a.automerge");
    SQLite::Database((root / "stores" / id / "index.sqlite").string(), SQLite::OPEN_READWRITE)
        .exec("DELETE FROM objects WHERE key = 'b'");
    // The temporary stream creates the file and closes it at once. It stays empty, so its name
    // with the marker prefix is all it carries.
    std::ofstream(root / "stores" / id / (std::string(Store::writesMarkerPrefix) + "killed"));
    std::vector<std::string> announced;
    manager->addChangeListener(id, [&announced](std::string, std::string key) -> Task<void> {
        announced.push_back(key);
        co_return;
    });

    ASSERT_TRUE(store(id));
    EXPECT_EQ(announced, (std::vector<std::string>{"a", "b"}));
    ASSERT_FALSE(page.messages->empty());
    const auto& results = page.messages->back().at("results").as_array();
    // The listener hears of both keys, but the pushed results hold just b: the row of a had no
    // file left behind it.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].at("key"), "b");
}

TEST_F(StoreRecovery, AStoreThatCannotBeOpenedIsLoggedAndNotReportedAsMissing) {
    manager->cleanup();
    fs::remove_all(objects());
    // A plain file where the objects folder belongs makes the opening fail.
    std::ofstream(objects()) << "not a folder";
    LogCapture logs;
    EXPECT_EQ(errorOf("get", R"({"storeId":")" + id + R"(","key":"k"})"),
              "Operation failed: Store could not be opened: " + id);
    EXPECT_TRUE(logs.containsFragment("[StoreManager] Cannot open store " + id + ": ")) << logs.lines().size();
    EXPECT_EQ(errorOf("get", R"({"storeId":"nope","key":"k"})"), "Store not found: nope");
    // Nor is a store made anew over it when the relay lists it.
    EXPECT_ANY_THROW(runSync(manager->createRemoteStore(id, "owner")));
    EXPECT_TRUE(fs::is_regular_file(objects()));
}

}  // namespace
}  // namespace folivar
