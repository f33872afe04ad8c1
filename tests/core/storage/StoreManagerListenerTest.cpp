/*
 * Checks the two ways in which a change travels through StoreManager. A "_meta" document merged
 * into an open store has to reach the database row, metadata.json and the store's own metadata, as
 * long as the manager still exists. In the other direction, notifyChange() runs the listeners of
 * one store in sequence and returns when the last has ended. The listener tests collect what they
 * hear in one shared vector, whose order and length show overlap, omissions and calls for the
 * wrong store.
 */
#include "StoreManagerTestSupport.h"

#include <boost/asio/steady_timer.hpp>

#include <regex>

namespace folivar {
namespace {

using namespace test;
using Names = std::vector<std::string>;

// Synced metadata: a "_meta" document changed by another device reaches the registry through
// the store's metadata callback.
struct SyncedMetadataTest : ManagerFixture {
    // Applies a change of "_meta" made on another replica of the store's own document.
    void applyRemoteMeta(const std::shared_ptr<Store>& store, JSONValue value) {
        // The replica starts from the store's own bytes, so its change builds on the history the
        // store already has. A store without "_meta" yields no bytes, and the replica then starts
        // as a new document.
        const auto file = root / "remote.automerge";
        auto bytes = runSync(store->getDocumentData("_meta"));
        auto remote = bytes ? std::make_unique<Document>("_meta", file, *bytes) : std::make_unique<Document>("_meta", file);
        runSync(remote->setValue(std::move(value)));
        const auto data = runSync(remote->getData());
        ASSERT_TRUE(runSync(store->applyRemoteDocument("_meta", data)));
    }
};

TEST_F(SyncedMetadataTest, RemoteMetaChangeUpdatesRowFileAndOpenStore) {
    const auto record = create("Work", {"x"}, true);
    const auto store = get(record.id);
    // Counts the history afresh at each call, so the same lambda serves before and after the
    // remote change.
    const auto metaChanges = [&] { return runSync(store->getHistory("_meta")).size(); };
    const auto changesBefore = metaChanges();

    LogCapture logs;
    // The tags are unclean on purpose: the second "b" and the number 3 have to drop out, which
    // leaves a and b in sorted order.
    applyRemoteMeta(store, JSONObject{{"name", "Synced"}, {"tags", JSONArray{"b", "a", "b", 3}}});
    drain();
    EXPECT_TRUE(logs.contains("[StoreManager] Applying synced metadata for " + record.id +
                              R"(: name=Synced, tags=["a", "b"])"));

    EXPECT_EQ(column(record.id, "name"), "Synced");
    EXPECT_EQ(decodedTagsColumn(record.id), R"(["a","b"])");
    // The remote value says nothing about offline use, so the true given to create() must survive
    // in the row, the file and the open store.
    EXPECT_EQ(column(record.id, "is_offline_only"), "1");
    const auto file = readMetadata(storeFolder(record.id));
    EXPECT_EQ(file.name, "Synced");
    EXPECT_EQ(file.tags, (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(file.isOfflineOnly);
    // Compared as seconds in floating point, with a tolerance of ten microseconds, since the time
    // has been through the text of metadata.json.
    EXPECT_NEAR(StoreMetadata::secondsSince2001(file.createdAt), StoreMetadata::secondsSince2001(record.createdAt),
                1e-5);
    EXPECT_EQ(store->metadata().name, "Synced");
    EXPECT_EQ(store->metadata().tags, (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(store->metadata().isOfflineOnly);
    EXPECT_EQ(metaChanges(), changesBefore + 1);  // the remote change only; the registry writes no "_meta"
}

TEST_F(SyncedMetadataTest, RemoteStoreTakesItsNameFromTheFirstSyncedMeta) {
    // A store made this way has no "_meta" yet, so the helper sends a document with no earlier
    // history in common.
    runSync(manager->createRemoteStore("REMOTE-STORE", "owner"));
    const auto store = get("REMOTE-STORE");
    applyRemoteMeta(store, JSONObject{{"name", "Shared list"}, {"tags", JSONArray{"family"}}});
    drain();
    const auto listed = list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "Shared list");
    EXPECT_EQ(listed[0].tags, std::set<std::string>{"family"});
}

TEST_F(SyncedMetadataTest, CallbackDoesNothingOnceTheManagerIsGone) {
    const auto record = create("Work");
    const auto store = get(record.id);
    const auto fileBefore = readText(storeFolder(record.id) / "metadata.json");
    // The local store pointer outlives the manager, so its metadata callback can still fire and
    // must notice that the manager is gone.
    manager.reset();

    LogCapture logs;
    applyRemoteMeta(store, JSONObject{{"name", "Synced"}, {"tags", JSONArray{}}});
    drain();
    EXPECT_FALSE(logs.containsFragment("Applying synced metadata"));
    EXPECT_EQ(readText(storeFolder(record.id) / "metadata.json"), fileBefore);
    // The document itself took the change, as the helper asserts. The name in the store's metadata
    // stays "Work" because that update comes from the manager.
    EXPECT_EQ(store->metadata().name, "Work");
}

// ---- Change listeners ----

struct ListenerTest : ManagerFixture {
    // Shared by the listeners of a test, in the order in which they ran.
    std::vector<std::string> events;

    // A listener that records its start and end and waits in between, so that a listener
    // called before the previous one finished would show.
    StoreManager::ChangeListener recording(const std::string& name) {
        // The coroutine reads `this` and `name` from the closure again after the wait, so the
        // manager must keep the closure alive until the call has ended. The id and key are taken
        // by value and live in the coroutine's own frame.
        return [this, name](std::string storeId, std::string key) -> Task<void> {
            events.push_back(name + " start " + storeId + "/" + key);
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
            co_await timer.async_wait(asio::use_awaitable);
            events.push_back(name + " end");
        };
    }
};

// Two listeners on "S" with two events each make four; a fifth would mean that the one on "T" was
// called too.
TEST_F(ListenerTest, ListenersRunOneAfterAnotherAndNotifyWaitsForTheLast) {
    const auto first = manager->addChangeListener("S", recording("A"));
    const auto second = manager->addChangeListener("S", recording("B"));
    manager->addChangeListener("T", recording("other store"));
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(first, uuid)) << first;
    EXPECT_NE(first, second);

    LogCapture logs;
    runSync(manager->notifyChange("S", "view:1"));
    ASSERT_EQ(events.size(), 4u);  // both finished before notifyChange returned
    // The order among listeners is not fixed, so the test reads who came first from the event's
    // leading letter. If that is "B", it expects B start, B end, A start, A end.
    const auto firstCalled = events[0].substr(0, 1);
    const auto secondCalled = firstCalled == "A" ? "B" : "A";
    EXPECT_EQ(events, (Names{firstCalled + " start S/view:1", firstCalled + " end",
                             std::string(secondCalled) + " start S/view:1", std::string(secondCalled) + " end"}));
    EXPECT_TRUE(logs.contains("[StoreManager] Notifying 2 listeners for S/view:1"));
    EXPECT_TRUE(logs.contains("[StoreManager] Calling listener " + first));
    EXPECT_TRUE(logs.contains("[StoreManager] Calling listener " + second));
}

// A store that never had a listener and one whose last listener was removed log differently: the
// second keeps its empty map and reports 0 listeners.
TEST_F(ListenerTest, StoreWithoutListenerMapAndEmptiedMap) {
    LogCapture logs;
    runSync(manager->notifyChange("S", "k"));
    EXPECT_TRUE(logs.contains("[StoreManager] No listeners for store S"));

    const auto id = manager->addChangeListener("S", recording("A"));
    EXPECT_TRUE(logs.contains("[StoreManager] Added change listener " + id + " for store S"));
    manager->removeChangeListener("S", id);
    EXPECT_TRUE(logs.contains("[StoreManager] Removed change listener " + id + " for store S"));
    runSync(manager->notifyChange("S", "k"));
    EXPECT_TRUE(logs.contains("[StoreManager] Notifying 0 listeners for S/k"));
    EXPECT_TRUE(events.empty());

    // Removing an unknown id, even for an unknown store, is no error and logs the same line as a
    // real removal.
    manager->removeChangeListener("S", "UNKNOWN");
    manager->removeChangeListener("NO-STORE", "UNKNOWN");
    EXPECT_TRUE(logs.contains("[StoreManager] Removed change listener UNKNOWN for store S"));
    EXPECT_TRUE(logs.contains("[StoreManager] Removed change listener UNKNOWN for store NO-STORE"));
}

// A listener may add listeners and await another notification from inside its call, so the manager
// can neither wait on itself here nor walk a collection that the addition changes.
TEST_F(ListenerTest, ListenerMayCallTheManagerAndChangesDuringARoundWaitForTheNext) {
    std::string lateId;
    manager->addChangeListener("S", [this, &lateId](std::string storeId, std::string key) -> Task<void> {
        events.push_back("first " + storeId + "/" + key);
        // Adds the late listener in the first round only. Without the check the second round would
        // add another one.
        if (lateId.empty()) lateId = manager->addChangeListener("S", recording("late"));
        co_await manager->notifyChange("T", key);
    });
    manager->addChangeListener("T", recording("T"));

    runSync(manager->notifyChange("S", "k"));
    EXPECT_EQ(events, (Names{"first S/k", "T start T/k", "T end"}));  // not "late" yet

    events.clear();
    runSync(manager->notifyChange("S", "k2"));
    // Counts just this event, because the late listener may run before or after the first one.
    EXPECT_EQ(std::count(events.begin(), events.end(), "late start S/k2"), 1);
}

TEST_F(ListenerTest, FailingListenerDoesNotKeepTheOthersFromHearing) {
    // The unreachable co_return makes the lambda a coroutine, so the exception comes out of the
    // running task. Without it the lambda would be a plain function that throws as soon as it is
    // called.
    manager->addChangeListener("S", [](std::string, std::string) -> Task<void> {
        throw std::runtime_error("listener failed");
        co_return;
    });
    manager->addChangeListener("S", recording("B"));
    // The exception must not come out of notifyChange() either, since that would end the test
    // here.
    runSync(manager->notifyChange("S", "k"));
    EXPECT_EQ(events, (Names{"B start S/k", "B end"}));
}

}  // namespace
}  // namespace folivar
