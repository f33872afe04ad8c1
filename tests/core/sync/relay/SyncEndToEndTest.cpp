// Two or three devices, each its own namespace with its own store manager, bridge handler and
// sync engine, synced through the development relay.
#include "core/sync/DirtyTracker.h"
#include "core/sync/SyncError.h"
#include "support/FileBytes.h"
#include "support/LogCapture.h"
#include "support/RunTogether.h"
#include "support/SmallFileSystem.h"
#include "support/TempDir.h"
#include "core/sync/relay/SyncDevice.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <set>
#include <fstream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

namespace folivar::test {
namespace {

// True when some push to the device's page is an update of `subscriptionId` whose results
// hold `key` with the value `json` (or, for no value, do not hold the key).
bool pushed(const Device& device, const std::string& subscriptionId, const std::string& key,
            const std::optional<std::string>& json) {
    for (const boost::json::object& push : device.pushes) {
        if (push.at("type") != "subscription-update" || push.at("subscriptionId") != subscriptionId.c_str()) continue;
        std::optional<std::string> found;
        for (const boost::json::value& row : push.at("results").as_array()) {
            if (row.at("key") == key.c_str()) found = boost::json::serialize(row.at("value"));
        }
        if (found == json) return true;
    }
    return false;
}

// The writes of a session that is then killed before any of them is answered: a deletion of
// "replaced" through the bridge, which the dirty tracker records, then two sets that land in the
// store while the program dies before the tracker hears of them.
Task<void> landWritesWithoutAnswers(std::shared_ptr<BridgeHandler> bridge, std::shared_ptr<Store> store,
                                    std::string storeId) {
    // Named first: see Task.
    boost::json::value deletion = boost::json::object{{"storeId", storeId}, {"key", "replaced"}};
    co_await bridge->handle("delete", std::move(deletion), std::nullopt);
    JSONValue replacement = JSONObject{{"v", "new"}};
    co_await store->set("replaced", std::move(replacement));
    JSONValue added = JSONObject{{"v", "added"}};
    co_await store->set("added", std::move(added));
}

// Runs landWritesWithoutAnswers() in a process of its own on the namespace folder of a device
// that is not running, offline, and kills that process with SIGKILL as soon as it returns. The
// process is this test program started anew (SyncKillWriter below): a fork alone would lack the
// threads of the worker pool that opening a store waits for.
void runWriterAndKillIt(const std::filesystem::path& deviceFolder, const std::string& relayURL,
                        const std::string& storeId) {
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ::setenv("FOLIVAR_KILL_WRITER_FOLDER", deviceFolder.c_str(), 1);
        ::setenv("FOLIVAR_KILL_WRITER_RELAY", relayURL.c_str(), 1);
        ::setenv("FOLIVAR_KILL_WRITER_STORE", storeId.c_str(), 1);
        const char* arguments[] = {"core_sync_relay_tests", "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=SyncKillWriter.DISABLED_WritesUntilKilled", nullptr};
        ::execv("/proc/self/exe", const_cast<char* const*>(arguments));
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended otherwise: " << status;
}

// The writer process of runWriterAndKillIt(); it runs only when started by it.
TEST(SyncKillWriter, DISABLED_WritesUntilKilled) {
    const char* folder = std::getenv("FOLIVAR_KILL_WRITER_FOLDER");
    const char* relayURL = std::getenv("FOLIVAR_KILL_WRITER_RELAY");
    const char* storeId = std::getenv("FOLIVAR_KILL_WRITER_STORE");
    ASSERT_TRUE(folder && relayURL && storeId);
    const std::filesystem::path deviceFolder(folder);
    asio::io_context context;
    auto manager = std::make_shared<StoreManager>(deviceFolder / "namespace");
    auto bridge = BridgeHandler::create(manager, context.get_executor());
    ScopedEnv config("XDG_CONFIG_HOME", (deviceFolder / "config").string());
    runSync(context, manager->bootstrapSystemStore());
    runSync(context, bridge->configureSyncEngine(boost::urls::url(boost::urls::parse_uri(relayURL).value())));
    std::shared_ptr<Store> store = runSync(context, manager->getStore(storeId));
    ASSERT_TRUE(store);
    runSync(context, landWritesWithoutAnswers(bridge, store, storeId));
    ::kill(::getpid(), SIGKILL);
}

class SyncEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<DevServer>();
        user = server->issueToken("ada@example.com");
    }

    std::unique_ptr<Device> makeDevice(const std::string& name, std::optional<DevServer::Token> who = std::nullopt) {
        return std::make_unique<Device>(folder / name, server->relayURL(), who ? who : user);
    }

    // A store created on `a` through its bridge, known to `b` as a remote store whose exchange
    // has delivered the store's "_meta", so that `b` receives the relay's live updates for it.
    std::string sharedStore(Device& a, Device& b) {
        const std::string storeId = a.createStore("Notes");
        runSync(b.storeManager->createRemoteStore(storeId, "owner"));
        runSync(b.engine()->syncStore(storeId));
        EXPECT_TRUE(eventually([&]() -> Task<bool> {
            co_return (co_await b.valueText(storeId, "_meta")).has_value();
        }));
        return storeId;
    }

    // Writes the key a few times, so that its history on every device holds operations with
    // higher counters than the first change of a new document of the key.
    void seed(Device& device, const std::string& storeId, const std::string& key) {
        for (int i = 0; i < 4; ++i) {
            device.call("set", {{"storeId", storeId}, {"key", key}, {"value", {{"v", "old"}, {"n", i}, {"list", {1, 2, 3}}}}});
        }
    }
    static std::string seededValue() { return R"({"list":[1,2,3],"n":3,"v":"old"})"; }

    // Each key ends with its expected value (nothing: no value) on `a`, on `b` and on a fresh
    // device that reads what the relay holds, where a key with a value has exactly one change: the
    // relay kept no old history beside it; except the keys of `onOldHistory`, whose value was
    // written again on top of the old history instead. `a` ends with nothing left to sync.
    void expectEverywhere(Device& a, Device& b, const std::string& storeId,
                          const std::map<std::string, std::optional<std::string>>& expected,
                          const std::set<std::string>& onOldHistory = {}) {
        EXPECT_TRUE(eventually([&]() -> Task<bool> {
            co_return co_await a.engine()->getDirtyCount(storeId) == 0;
        })) << "every deletion confirmed and every document clean";
        for (const auto& [key, json] : expected) {
            EXPECT_TRUE(b.waitForValue(storeId, key, json)) << key << " on b";
            EXPECT_TRUE(a.waitForValue(storeId, key, json)) << key << " on a";
        }
        settle(std::chrono::milliseconds(300));
        auto c = freshDevice(storeId);
        for (const auto& [key, json] : expected) {
            if (json) {
                EXPECT_TRUE(c->waitForValue(storeId, key, json)) << key << " on a fresh device";
            }
        }
        settle(std::chrono::milliseconds(300));
        for (const auto& [key, json] : expected) {
            EXPECT_EQ(runSync(a.valueText(storeId, key)), json) << key << " on a, later";
            EXPECT_EQ(runSync(b.valueText(storeId, key)), json) << key << " on b, later";
            EXPECT_EQ(runSync(c->valueText(storeId, key)), json) << key << " on a fresh device";
            if (json && onOldHistory.contains(key)) {
                EXPECT_GT(c->call("history", {{"storeId", storeId}, {"key", key}}).as_array().size(), 4u) << key;
            } else if (json) {
                EXPECT_EQ(c->call("history", {{"storeId", storeId}, {"key", key}}).as_array().size(), 1u) << key;
            }
        }
    }

    // A new device of the user that knows the store only from the relay, its exchange opened.
    std::unique_ptr<Device> freshDevice(const std::string& storeId) {
        auto device = makeDevice("fresh" + std::to_string(++freshDevices));
        device->connect();
        runSync(device->storeManager->createRemoteStore(storeId, "owner"));
        runSync(device->engine()->syncStore(storeId));
        return device;
    }

    // A device whose folder is on the small file system, started anew by each call.
    std::unique_ptr<Device> deviceOn(const SmallFileSystem& disk) {
        return std::make_unique<Device>(disk.path(), server->relayURL(), user);
    }

    TempDir folder;
    std::unique_ptr<DevServer> server;
    DevServer::Token user;
    int freshDevices = 0;
};

TEST_F(SyncEndToEnd, WritesThroughTheBridgeReachTheOtherDeviceAndItsSubscriptions) {
    auto a = makeDevice("a");
    auto b = makeDevice("b");
    a->connect();
    b->connect();
    EXPECT_NE(runSync(a->engine()->getDeviceId()), runSync(b->engine()->getDeviceId()));
    const std::string storeId = sharedStore(*a, *b);
    b->call("subscribe", {{"subscriptionId", "notes"}, {"storeIds", {storeId}}});

    // set
    a->call("set", {{"storeId", storeId}, {"key", "greeting"}, {"value", {{"text", "hello"}}}});
    ASSERT_TRUE(b->waitForValue(storeId, "greeting", R"({"text":"hello"})"));
    EXPECT_TRUE(eventually([&]() -> Task<bool> { co_return pushed(*b, "notes", "greeting", R"({"text":"hello"})"); }));

    // revert to the first version
    a->call("set", {{"storeId", storeId}, {"key", "greeting"}, {"value", {{"text", "bye"}}}});
    ASSERT_TRUE(b->waitForValue(storeId, "greeting", R"({"text":"bye"})"));
    const auto history = a->call("history", {{"storeId", storeId}, {"key", "greeting"}}).as_array();
    ASSERT_EQ(history.size(), 2u);
    a->call("history.revert", {{"storeId", storeId}, {"key", "greeting"}, {"hash", history[0].at("hash")}});
    ASSERT_TRUE(b->waitForValue(storeId, "greeting", R"({"text":"hello"})"));
    EXPECT_EQ(b->call("history", {{"storeId", storeId}, {"key", "greeting"}}).as_array().size(), 3u);

    // delete
    b->pushes.clear();
    a->call("delete", {{"storeId", storeId}, {"key", "greeting"}});
    ASSERT_TRUE(b->waitForValue(storeId, "greeting", std::nullopt));
    EXPECT_TRUE(eventually([&]() -> Task<bool> { co_return pushed(*b, "notes", "greeting", std::nullopt); }));
    EXPECT_FALSE(std::filesystem::exists(folder / "b/namespace/stores" / storeId / "objects/greeting.automerge"));
}

TEST_F(SyncEndToEnd, BatchWritesAndDeletionsArePushedPerStore) {
    auto a = makeDevice("a");
    auto b = makeDevice("b");
    a->connect();
    b->connect();
    const std::string storeId = sharedStore(*a, *b);
    a->call("set", {{"storeId", storeId}, {"key", "old"}, {"value", {{"n", 0}}}});
    ASSERT_TRUE(b->waitForValue(storeId, "old", R"({"n":0})"));

    boost::json::array operations{
        {{"op", "set"}, {"storeId", storeId}, {"key", "x"}, {"value", {{"n", 1}}}},
        {{"op", "set"}, {"storeId", storeId}, {"key", "y"}, {"value", {{"n", 2}}}},
        {{"op", "delete"}, {"storeId", storeId}, {"key", "old"}},
    };
    a->call("batch", {{"operations", operations}});
    EXPECT_TRUE(b->waitForValue(storeId, "x", R"({"n":1})"));
    EXPECT_TRUE(b->waitForValue(storeId, "y", R"({"n":2})"));
    EXPECT_TRUE(b->waitForValue(storeId, "old", std::nullopt));
}

TEST_F(SyncEndToEnd, ABatchLeavesEachKeysStateAfterItOnEveryDevice) {
    auto a = makeDevice("a");
    auto b = makeDevice("b");
    a->connect();
    b->connect();
    const std::string storeId = sharedStore(*a, *b);
    for (const char* key : {"deleteThenSet", "setThenDelete", "setDeleteSet"}) {
        seed(*a, storeId, key);
        ASSERT_TRUE(b->waitForValue(storeId, key, seededValue())) << key;
    }
    auto operation = [&](const char* op, const char* key, std::optional<const char*> v = std::nullopt) {
        boost::json::object operation{{"op", op}, {"storeId", storeId}, {"key", key}};
        if (v) operation["value"] = boost::json::object{{"v", *v}};
        return operation;
    };
    const boost::json::array operations{
        operation("delete", "deleteThenSet"),        operation("set", "deleteThenSet", "new"),
        operation("set", "setThenDelete", "lost"),   operation("delete", "setThenDelete"),
        operation("set", "setDeleteSet", "lost"),    operation("delete", "setDeleteSet"),
        operation("set", "setDeleteSet", "new"),
    };
    const boost::json::value results = a->call("batch", {{"operations", operations}});
    for (const auto& result : results.as_array()) {
        EXPECT_TRUE(result.at("ok").as_bool()) << boost::json::serialize(result);
    }
    expectEverywhere(*a, *b, storeId,
                     {{"deleteThenSet", R"({"v":"new"})"}, {"setThenDelete", std::nullopt}, {"setDeleteSet", R"({"v":"new"})"}});
}

TEST_F(SyncEndToEnd, OfflineDeletionsAndLaterWritesReachTheRelayAsTheKeysLastState) {
    auto a = makeDevice("a");
    auto b = makeDevice("b");
    a->connect();
    b->connect();
    const std::string storeId = sharedStore(*a, *b);
    for (const char* key : {"replaced", "removed"}) {
        seed(*a, storeId, key);
        ASSERT_TRUE(b->waitForValue(storeId, key, seededValue())) << key;
    }
    a->call("sync.disconnect", {});
    a->call("delete", {{"storeId", storeId}, {"key", "replaced"}});
    a->call("set", {{"storeId", storeId}, {"key", "replaced"}, {"value", {{"v", "new"}}}});
    a->call("set", {{"storeId", storeId}, {"key", "removed"}, {"value", {{"v", "lost"}}}});
    a->call("delete", {{"storeId", storeId}, {"key", "removed"}});
    // "replaced": its deletion and its new document; "removed": only its deletion.
    EXPECT_EQ(runSync(a->engine()->getDirtyCount(storeId)), 3u);

    // The deletion of "replaced" is not sent over its new value, which is written again on top
    // of the old history.
    a->reconfigure();
    a->connect();
    expectEverywhere(*a, *b, storeId, {{"replaced", R"({"v":"new"})"}, {"removed", std::nullopt}}, {"replaced"});
}

TEST_F(SyncEndToEnd, WritesThatLandedWithoutAnAnswerBeforeAKillReachTheRelayAtTheNextStart) {
    auto a = makeDevice("a");
    auto b = makeDevice("b");
    a->connect();
    b->connect();
    const std::string storeId = sharedStore(*a, *b);
    seed(*a, storeId, "replaced");
    ASSERT_TRUE(b->waitForValue(storeId, "replaced", seededValue()));
    a.reset();

    runWriterAndKillIt(folder / "a", server->relayURL(), storeId);
    a = makeDevice("a");
    // The tracker knows of the deletion alone: the new value of "replaced" and "added" are found
    // by the next start's exchange, which compares the heads of every document with the relay's.
    EXPECT_EQ(runSync(a->engine()->getDirtyCount(storeId)), 1u);
    a->connect();
    expectEverywhere(*a, *b, storeId, {{"replaced", R"({"v":"new"})"}, {"added", R"({"v":"added"})"}}, {"replaced"});
}

// After a kill, the next start pushes what landed unanswered without deleting anything: the
// tracker lists only the deletion of "replaced", whose new document landed after it, and knows
// nothing of "added", whose file even landed without its row (the kill came between the two).
// `b` is away meanwhile and comes back with the old history of "replaced", which must not win.
TEST_F(SyncEndToEnd, AfterAKillNoDeletionGoesOverAValueThatLandedAndThePeersTakeThatValue) {
    auto a = makeDevice("a");
    auto b = makeDevice("b");
    a->connect();
    b->connect();
    const std::string storeId = sharedStore(*a, *b);
    seed(*a, storeId, "replaced");
    ASSERT_TRUE(b->waitForValue(storeId, "replaced", seededValue()));
    ASSERT_TRUE(eventually([&]() -> Task<bool> { co_return co_await a->engine()->getDirtyCount(storeId) == 0; }));
    a.reset();
    b.reset();

    runWriterAndKillIt(folder / "a", server->relayURL(), storeId);
    const auto storeFolder = folder / "a" / "namespace" / "stores" / storeId;
    {
        SQLite::Database index((storeFolder / "index.sqlite").string(), SQLite::OPEN_READWRITE);
        ASSERT_EQ(index.exec("DELETE FROM objects WHERE key = 'added'"), 1);
    }
    std::ofstream(storeFolder / (std::string(Store::writesMarkerPrefix) + "killed"));

    LogCapture logs;
    a = makeDevice("a");
    EXPECT_EQ(runSync(a->engine()->getDirtyCount(storeId)), 1u);
    a->connect();
    ASSERT_TRUE(eventually([&]() -> Task<bool> { co_return co_await a->engine()->getDirtyCount(storeId) == 0; }));
    b = makeDevice("b");
    b->connect();
    const std::map<std::string, std::string> expected{{"replaced", R"({"v":"new"})"}, {"added", R"({"v":"added"})"}};
    for (const auto& [key, json] : expected) {
        EXPECT_TRUE(b->waitForValue(storeId, key, json)) << key << " on b";
        EXPECT_TRUE(a->waitForValue(storeId, key, json)) << key << " on a";
    }
    settle(std::chrono::milliseconds(500));
    auto c = freshDevice(storeId);
    for (const auto& [key, json] : expected) {
        EXPECT_TRUE(c->waitForValue(storeId, key, json)) << key << " on a fresh device";
        EXPECT_EQ(runSync(a->valueText(storeId, key)), json) << key << " on a, later";
        EXPECT_EQ(runSync(b->valueText(storeId, key)), json) << key << " on b, later";
    }
    for (const std::string& line : logs.lines()) {
        EXPECT_FALSE(line.starts_with("[SyncEngine] Pushed") && line.find(" deletions ") != std::string::npos)
            << "a deletion was sent: " << line;
        EXPECT_FALSE(line.starts_with("[SyncEngine] Deleted ")) << "a device deleted a key: " << line;
    }
}

// The state a kill leaves when it comes after the relay took a deletion and the key's next value
// but before the relay's confirmations were read: the deletion still pending, for a key whose
// value the relay already holds; with the key still unsynced too, or already clean. Sending that
// deletion would remove the key's value from the relay and every other device.
TEST_F(SyncEndToEnd, APendingDeletionIsNeverSentOverAValueTheRelayAlreadyHolds) {
    auto a = makeDevice("a");
    auto b = makeDevice("b");
    a->connect();
    b->connect();
    const std::string storeId = sharedStore(*a, *b);
    const std::map<std::string, bool> stillUnsynced{{"clean", false}, {"unsynced", true}};
    std::map<std::string, std::optional<std::string>> expected;
    for (const auto& [key, unsynced] : stillUnsynced) {
        a->call("set", {{"storeId", storeId}, {"key", key}, {"value", {{"v", key}}}});
        expected[key] = boost::json::serialize(boost::json::object{{"v", key}});
        ASSERT_TRUE(b->waitForValue(storeId, key, expected[key])) << key;
    }
    a.reset();
    {
        DirtyTracker tracker(folder / "a" / "namespace");
        for (const auto& [key, unsynced] : stillUnsynced) {
            tracker.markPendingDeletion(storeId, key);
            if (unsynced) tracker.markDirty(storeId, key);
        }
        tracker.saveIfNeeded();
    }

    LogCapture logs;
    a = makeDevice("a");
    a->connect();
    expectEverywhere(*a, *b, storeId, expected);
    for (const std::string& line : logs.lines()) {
        EXPECT_FALSE(line.starts_with("[SyncEngine] Deleted ")) << "a device deleted a key: " << line;
    }
}

TEST_F(SyncEndToEnd, AWriteThatFailedOnAFullDiskIsNeverSynced) {
    SmallFileSystem disk;
    SCOPED_TRACE("writes fail through the " + disk.kind());
    Device a(disk.path(), server->relayURL(), user);
    auto b = makeDevice("b");
    a.connect();
    b->connect();
    const std::string storeId = sharedStore(a, *b);
    a.call("set", {{"storeId", storeId}, {"key", "k"}, {"value", {{"v", "old"}}}});
    ASSERT_TRUE(b->waitForValue(storeId, "k", R"({"v":"old"})"));

    disk.fill();
    EXPECT_ANY_THROW(a.call("set", {{"storeId", storeId}, {"key", "k"}, {"value", {{"v", "failed"}}}}));
    disk.release();
    EXPECT_EQ(runSync(a.valueText(storeId, "k")), R"({"v":"old"})");

    // A later write and a whole exchange of the store send what the device holds.
    a.call("set", {{"storeId", storeId}, {"key", "after"}, {"value", {{"v", "after"}}}});
    a.call("sync.syncStore", {{"storeId", storeId}});
    expectEverywhere(a, *b, storeId, {{"k", R"({"v":"old"})"}, {"after", R"({"v":"after"})"}});
}

// Bridge sets of one key, and of 50 keys started together, on a disk with ever more room left:
// whatever the page was told failed reads its old value on the writer, after the writer's
// restart, on the other device and on a fresh device that reads what the relay holds.
TEST_F(SyncEndToEnd, SetsThatFailOnAFullDiskStayFailedEverywhere) {
    SmallFileSystem disk;
    SCOPED_TRACE("writes fail through the " + disk.kind());
    auto a = deviceOn(disk);
    auto b = makeDevice("b");
    a->connect();
    b->connect();
    const std::string storeId = sharedStore(*a, *b);
    // Members in key order, as the stored value gives them back.
    auto valueOf = [](const std::string& text, int n) { return boost::json::object{{"n", n}, {"v", text}}; };
    std::vector<std::string> keys{"single"};
    for (int i = 0; i < 50; ++i) keys.push_back("g" + std::to_string(i));
    std::map<std::string, std::optional<std::string>> expected;
    for (int i = 0; i < 51; ++i) {
        a->call("set", {{"storeId", storeId}, {"key", keys[i]}, {"value", valueOf("old", i)}});
        expected[keys[i]] = boost::json::serialize(valueOf("old", i));
    }
    auto setting = [&](std::string key, boost::json::object value) -> Task<void> {
        boost::json::object payload{{"storeId", storeId}, {"key", key}, {"value", value}};
        co_await a->bridge->handle("set", boost::json::value(std::move(payload)), std::nullopt);
    };
    int failures = 0;
    for (const std::uint64_t room : {0, 8192, 32768, 131072, 262144}) {
        SCOPED_TRACE(std::to_string(room) + " bytes of room");
        const std::string text = "new with " + std::to_string(room);
        disk.fill(room);
        std::vector<Task<void>> single;
        single.push_back(setting("single", valueOf(text, 0)));
        std::vector<bool> failed = runTogether(std::move(single));
        std::vector<Task<void>> group;
        for (int i = 1; i < 51; ++i) group.push_back(setting(keys[i], valueOf(text, i)));
        const std::vector<bool> groupFailed = runTogether(std::move(group));
        failed.insert(failed.end(), groupFailed.begin(), groupFailed.end());
        disk.release();
        for (int i = 0; i < 51; ++i) {
            if (!failed[i]) expected[keys[i]] = boost::json::serialize(valueOf(text, i));
        }
        failures += static_cast<int>(std::count(failed.begin(), failed.end(), true));
    }
    EXPECT_GT(failures, 0);

    auto expectValues = [&](Device& device, const char* where) {
        for (const auto& [key, json] : expected) EXPECT_TRUE(device.waitForValue(storeId, key, json)) << key << where;
    };
    expectValues(*a, " on the writer");
    a.reset();
    a = deviceOn(disk);
    expectValues(*a, " on the writer after its restart");
    a->connect();
    a->call("sync.syncStore", {{"storeId", storeId}});
    auto fresh = freshDevice(storeId);
    expectValues(*fresh, " on a fresh device");
    settle(std::chrono::milliseconds(300));
    for (const auto& [key, json] : expected) {
        EXPECT_EQ(runSync(a->valueText(storeId, key)), json) << key << " on the writer, later";
        EXPECT_EQ(runSync(b->valueText(storeId, key)), json) << key << " on b";
        EXPECT_EQ(runSync(fresh->valueText(storeId, key)), json) << key << " on a fresh device, later";
    }
}

// Request 1 of a key works; request 2 of the same key starts while request 1 is on its way to
// its push (a little later each round) and fails on the full disk: the pushes carry request 1
// alone, and request 2 reaches the relay neither then nor later.
TEST_F(SyncEndToEnd, ARequestThatFailsBehindAnotherIsNeverSent) {
    SmallFileSystem disk;
    SCOPED_TRACE("writes fail through the " + disk.kind());
    auto a = deviceOn(disk);
    auto b = makeDevice("b");
    a->connect();
    b->connect();
    const std::string storeId = sharedStore(*a, *b);
    a->call("set", {{"storeId", storeId}, {"key", "k"}, {"value", {{"v", "base"}}}});
    ASSERT_TRUE(b->waitForValue(storeId, "k", R"({"v":"base"})"));

    // Too big for the room left, while request 1 fits.
    std::string big;
    for (unsigned i = 0; big.size() < (1u << 20); ++i) big += std::to_string(i * 2654435761u);
    auto setting = [&](boost::json::object value) -> Task<void> {
        boost::json::object payload{{"storeId", storeId}, {"key", "k"}, {"value", value}};
        co_await a->bridge->handle("set", boost::json::value(std::move(payload)), std::nullopt);
    };
    std::vector<bool> secondFailed;
    auto secondAfter = [&](int turns) -> Task<void> {
        auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < turns; ++i) co_await asio::post(executor, asio::use_awaitable);
        // Named first: see Task.
        boost::json::object value{{"v", big}};
        try {
            co_await setting(std::move(value));
            secondFailed.push_back(false);
        } catch (const std::exception&) {
            secondFailed.push_back(true);
        }
    };
    std::optional<int> startSecond;
    a->storeManager->addChangeListener(storeId, [&](std::string, std::string) -> Task<void> {
        auto executor = co_await asio::this_coro::executor;
        if (startSecond) asio::co_spawn(executor, secondAfter(*startSecond), asio::detached);
        startSecond.reset();
    });
    const int rounds = 8;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("request 2 starts " + std::to_string(round) + " turns after request 1's change listener");
        startSecond = round;
        disk.fill(65536);
        std::vector<Task<void>> first;
        first.push_back(setting({{"v", "first " + std::to_string(round)}}));
        EXPECT_EQ(runTogether(std::move(first)), std::vector<bool>{false});
        EXPECT_TRUE(eventually([&]() -> Task<bool> { co_return secondFailed.size() == std::size_t(round + 1); }));
        disk.release();
    }
    EXPECT_EQ(secondFailed, std::vector<bool>(rounds, true));

    const std::string last = R"({"v":"first )" + std::to_string(rounds - 1) + R"("})";
    EXPECT_TRUE(b->waitForValue(storeId, "k", last));
    a.reset();
    a = deviceOn(disk);
    EXPECT_EQ(runSync(a->valueText(storeId, "k")), last) << "after the writer's restart";
    a->connect();
    a->call("sync.syncStore", {{"storeId", storeId}});
    auto fresh = freshDevice(storeId);
    EXPECT_TRUE(fresh->waitForValue(storeId, "k", last));
    settle(std::chrono::milliseconds(300));
    // The base and the rounds' requests 1, and nothing else.
    for (Device* device : {a.get(), b.get(), fresh.get()}) {
        EXPECT_EQ(runSync(device->valueText(storeId, "k")), last);
        EXPECT_EQ(device->call("history", {{"storeId", storeId}, {"key", "k"}}).as_array().size(), std::size_t(rounds + 1));
    }
}

TEST_F(SyncEndToEnd, TheSystemStoreTravelsUnderTheUsersRemoteId) {
    LogCapture logs;
    auto a = makeDevice("a");
    auto b = makeDevice("b");
    a->connect();
    b->connect();
    EXPECT_TRUE(logs.contains("[SyncEngine] Started sync for store: _system (remote: _system:" + user.userId + ")"));
    a->call("set", {{"storeId", "_system"}, {"key", "view:1"}, {"value", {{"name", "Personal"}}}});
    EXPECT_TRUE(b->waitForValue("_system", "view:1", R"({"name":"Personal"})"));
    EXPECT_TRUE(logs.containsFragment("live changes for store: _system")) << "the relay's id maps back to the local one";
}

TEST_F(SyncEndToEnd, OfflineWritesSurviveARestartAndAreMarkedCleanOnceTheRelayHasThem) {
    LogCapture logs;
    std::string storeId;
    auto b = makeDevice("b");
    b->connect();
    {
        auto a = makeDevice("a");
        a->connect();
        storeId = sharedStore(*a, *b);
        a->call("set", {{"storeId", storeId}, {"key", "old"}, {"value", {{"text", "synced"}}}});
        ASSERT_TRUE(b->waitForValue(storeId, "old", R"({"text":"synced"})"));
        a->call("sync.disconnect", {});
        EXPECT_EQ(a->call("sync.status", {}), boost::json::value({{"connected", false}}));
        a->call("set", {{"storeId", storeId}, {"key", "draft"}, {"value", {{"text", "offline"}}}});
        a->call("delete", {{"storeId", storeId}, {"key", "old"}});
        EXPECT_TRUE(logs.contains("[SyncEngine] Offline - queued 1 changes for store: " + storeId));
        EXPECT_TRUE(logs.contains("[SyncEngine] Offline - queued 1 deletions for store: " + storeId));
        EXPECT_EQ(runSync(a->engine()->getDirtyCount(storeId)), 2u);
    }
    const std::string state = readFileText(folder / "a/namespace/dirty-tracker.json");
    EXPECT_NE(state.find("\"draft\""), std::string::npos) << state;
    EXPECT_NE(state.find("\"old\""), std::string::npos) << state;
    settle(std::chrono::milliseconds(200));
    EXPECT_EQ(runSync(b->valueText(storeId, "draft")), std::nullopt);

    // A restarts: a new store manager, bridge handler and engine on the same folder.
    auto a = makeDevice("a");
    EXPECT_EQ(runSync(a->engine()->getDirtyCount(storeId)), 2u);
    a->connect();
    EXPECT_TRUE(logs.contains("[SyncEngine] Dirty store " + storeId + ": 1 docs, 1 deletions"));
    EXPECT_TRUE(b->waitForValue(storeId, "draft", R"({"text":"offline"})"));
    EXPECT_TRUE(b->waitForValue(storeId, "old", std::nullopt));
    EXPECT_TRUE(eventually([&]() -> Task<bool> {
        co_return co_await a->engine()->getDirtyCount(storeId) == 0;
    })) << "sync_complete marks the pushed document clean and confirms the deletion";
    EXPECT_TRUE(logs.contains("[DirtyTracker] Marked clean: " + storeId + "/draft"));
    EXPECT_TRUE(logs.contains("[DirtyTracker] Deletion confirmed: " + storeId + "/old"));
}

TEST_F(SyncEndToEnd, ConcurrentWritesOfOneKeyConvergeEverywhere) {
    auto a = makeDevice("a");
    auto b = makeDevice("b");
    a->connect();
    b->connect();
    const std::string storeId = sharedStore(*a, *b);
    a->call("sync.disconnect", {});
    b->call("sync.disconnect", {});
    a->call("set", {{"storeId", storeId}, {"key", "k"}, {"value", {{"from", "a"}}}});
    b->call("set", {{"storeId", storeId}, {"key", "k"}, {"value", {{"from", "b"}}}});

    // New engines (a disconnect is for good), connected one after the other.
    a->reconfigure();
    b->reconfigure();
    a->connect();
    b->connect();

    ASSERT_TRUE(eventually([&]() -> Task<bool> {
        auto onA = co_await a->valueText(storeId, "k");
        auto onB = co_await b->valueText(storeId, "k");
        co_return onA && onA == onB;
    }));
    const auto agreed = runSync(a->valueText(storeId, "k"));
    EXPECT_TRUE(agreed == R"({"from":"a"})" || agreed == R"({"from":"b"})") << *agreed;

    // A fresh device reads what the relay holds.
    auto c = makeDevice("c");
    c->connect();
    runSync(c->storeManager->createRemoteStore(storeId, "owner"));
    runSync(c->engine()->syncStore(storeId));
    EXPECT_TRUE(c->waitForValue(storeId, "k", agreed));
}

std::string syncErrorMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const SyncError& error) {
        return error.message();
    }
    return "(no SyncError)";
}

bool dirtyCountReaches(Device& device, const std::string& storeId, std::size_t count) {
    return eventually([&]() -> Task<bool> {
        co_return co_await device.engine()->getDirtyCount(storeId) == count;
    });
}

TEST_F(SyncEndToEnd, SharingAStoreWithAnotherUserAndRevokingIt) {
    const DevServer::Token grace = server->issueToken("grace@example.com");
    auto a = makeDevice("a");
    auto c = makeDevice("c", grace);
    a->connect();
    c->connect();
    const std::string storeId = a->createStore("Shared");
    a->call("set", {{"storeId", storeId}, {"key", "note"}, {"value", {{"text", "from ada"}}}});
    ASSERT_TRUE(dirtyCountReaches(*a, storeId, 0));

    const auto members = runSync(a->engine()->listPermissions(storeId));
    EXPECT_EQ(members, (std::vector<StorePermission>{{user.userId, "ada@example.com", "owner"}}));
    const std::string inviteId = runSync(a->engine()->inviteUser(storeId, "grace@example.com", "write"));
    EXPECT_FALSE(inviteId.empty());

    const auto invites = runSync(c->engine()->listPendingInvites());
    EXPECT_EQ(invites, (std::vector<PendingInvite>{{inviteId, storeId, "write", "ada@example.com"}}));
    const AcceptedInvite accepted = runSync(c->engine()->acceptInvite(inviteId));
    EXPECT_EQ(accepted, (AcceptedInvite{storeId, "write"}));
    const auto remoteStores = runSync(c->engine()->listRemoteStores());
    EXPECT_NE(std::find(remoteStores.begin(), remoteStores.end(), RemoteStore{storeId, "write"}), remoteStores.end());
    runSync(c->storeManager->createRemoteStore(accepted.storeId, accepted.role));
    runSync(c->engine()->syncStore(accepted.storeId));
    EXPECT_TRUE(c->waitForValue(storeId, "note", R"({"text":"from ada"})"));
    EXPECT_EQ(runSync(a->engine()->listPermissions(storeId)).size(), 2u);

    // Live updates reach the member until the access is revoked.
    a->call("set", {{"storeId", storeId}, {"key", "before"}, {"value", {{"n", 1}}}});
    EXPECT_TRUE(c->waitForValue(storeId, "before", R"({"n":1})"));
    runSync(a->engine()->revokeAccess(storeId, grace.userId));
    a->call("set", {{"storeId", storeId}, {"key", "after"}, {"value", {{"n", 2}}}});
    ASSERT_TRUE(dirtyCountReaches(*a, storeId, 0));
    settle(std::chrono::milliseconds(300));
    EXPECT_EQ(runSync(c->valueText(storeId, "after")), std::nullopt);
    EXPECT_EQ(runSync(c->valueText(storeId, "note")), R"({"text":"from ada"})") << "nothing local is lost";

    // The relay's refusal comes back as the request's error.
    EXPECT_EQ(syncErrorMessage([&] { runSync(c->engine()->listPermissions(storeId)); }),
              "Access denied to store: " + storeId);

    c->call("sync.disconnect", {});
    EXPECT_EQ(syncErrorMessage([&] { runSync(c->engine()->listPendingInvites()); }), "Not connected to relay");
}

TEST_F(SyncEndToEnd, ARequestWaitingWhenTheConnectionEndsFails) {
    auto a = makeDevice("a");
    a->connect();
    std::shared_ptr<SyncEngine> engine = a->engine();
    std::exception_ptr failure;
    bool finished = false;
    runSync([](std::shared_ptr<SyncEngine> engine, std::exception_ptr& failure, bool& finished) -> Task<void> {
        const auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, engine->listRemoteStores(), [&](std::exception_ptr error, std::vector<RemoteStore>) {
            failure = error;
            finished = true;
        });
        // Let the request register and send before the connection ends.
        co_await asio::post(executor, asio::use_awaitable);
        co_await engine->disconnect();
    }(engine, failure, finished));
    ASSERT_TRUE(eventually([&]() -> Task<bool> { co_return finished; }));
    ASSERT_TRUE(failure);
    EXPECT_EQ(syncErrorMessage([&] { std::rethrow_exception(failure); }), "Not connected to relay");
}

struct LiveMode {
    const char* option;
    const char* appliedLine;
};

class SyncLiveModes : public ::testing::TestWithParam<LiveMode> {};

TEST_P(SyncLiveModes, TheRelaysLiveMessagesAreApplied) {
    LogCapture logs;
    TempDir folder;
    DevServer server(std::string("--live-mode ") + GetParam().option);
    const auto user = server.issueToken("ada@example.com");
    Device a(folder / "a", server.relayURL(), user);
    Device b(folder / "b", server.relayURL(), user);
    a.connect();
    b.connect();
    const std::string storeId = a.createStore("Live");
    runSync(b.storeManager->createRemoteStore(storeId, "owner"));
    runSync(b.engine()->syncStore(storeId));
    ASSERT_TRUE(eventually([&]() -> Task<bool> {
        co_return (co_await b.valueText(storeId, "_meta")).has_value();
    }));
    b.call("subscribe", {{"subscriptionId", "live"}, {"storeIds", {storeId}}});

    a.call("set", {{"storeId", storeId}, {"key", "k"}, {"value", {{"v", 1}}}});
    EXPECT_TRUE(b.waitForValue(storeId, "k", R"({"v":1})"));
    a.call("set", {{"storeId", storeId}, {"key", "k"}, {"value", {{"v", 2}}}});
    EXPECT_TRUE(b.waitForValue(storeId, "k", R"({"v":2})"));
    EXPECT_TRUE(logs.contains(std::string("[SyncEngine] ") + GetParam().appliedLine + "k, changed: true"));
    EXPECT_TRUE(eventually([&]() -> Task<bool> { co_return pushed(b, "live", "k", R"({"v":2})"); }));

    a.call("delete", {{"storeId", storeId}, {"key", "k"}});
    EXPECT_TRUE(b.waitForValue(storeId, "k", std::nullopt));
    EXPECT_TRUE(logs.contains("[SyncEngine] Deleted k"));
}

INSTANTIATE_TEST_SUITE_P(Modes, SyncLiveModes,
                         ::testing::Values(LiveMode{"changes", "Applied sync message for "},
                                           LiveMode{"documents", "Merged document "},
                                           LiveMode{"incremental", "Applied incremental changes for "}),
                         [](const auto& info) { return std::string(info.param.option); });

}  // namespace
}  // namespace folivar::test
