// The bridge handler's sync operations with a real engine and the development relay.
#include "core/sync/SyncError.h"
#include "core/sync/relay/SyncDevice.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace folivar::test {
namespace {

// Turns the outcome into text, so that one comparison covers both a missing error and a wrong one.
// Exceptions not derived from Error pass through and fail the test.
std::string bridgeErrorMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.message();
    }
    return "(no error)";
}

class BridgeSync : public ::testing::Test {
protected:
    // Members are destroyed in reverse order and after the test body's locals, so a Device made in
    // a test is gone before its server and folder. The token comes from the server, which must
    // therefore be declared first.
    TempDir folder;
    DevServer server;
    DevServer::Token user = server.issueToken("ada@example.com");
};

TEST_F(BridgeSync, StoresCreatedWhileConnectedStartTheirExchange) {
    LogCapture logs;
    Device a(folder / "a", server.relayURL(), user);
    EXPECT_EQ(a.call("sync.status", {}), boost::json::value({{"connected", false}}));
    // The engine exists but is offline: creating a store succeeds without starting an exchange,
    // while asking for one explicitly is an error.
    const std::string offlineStore = a.createStore("Before");
    EXPECT_FALSE(logs.containsFragment("Started sync for store: " + offlineStore));
    EXPECT_EQ(bridgeErrorMessage([&] { a.call("sync.syncStore", {{"storeId", offlineStore}}); }),
              "Not connected to relay");

    a.connect();
    EXPECT_EQ(a.call("sync.status", {}), boost::json::value({{"connected", true}}));
    const std::string onlineStore = a.createStore("After");
    // Checked without waiting, so the exchange must have been started by the time createStore
    // returns.
    EXPECT_TRUE(logs.contains("[SyncEngine] Started sync for store: " + onlineStore + " (remote: " + onlineStore + ")"));
    EXPECT_EQ(a.call("sync.syncStore", {{"storeId", onlineStore}}), boost::json::value({{"ok", true}}));
    EXPECT_EQ(bridgeErrorMessage([&] { a.call("sync.syncStore", {{"storeId", "missing"}}); }), "Store not found: missing");

    a.call("sync.disconnect", {});
    EXPECT_EQ(a.call("sync.status", {}), boost::json::value({{"connected", false}}));
    EXPECT_NE(a.engine(), nullptr) << "a disconnected engine stays configured";
    // Cleanup, unlike a disconnect, makes the bridge let go of its engine.
    runSync(a.bridge->cleanup());
    EXPECT_EQ(a.engine(), nullptr);
}

TEST_F(BridgeSync, ConnectIsAcceptedOnlyForTheConfiguredRelay) {
    ScopedEnv environment("FOLIVAR_ENV", "local");
    Device a(folder / "a", server.relayURL(), user);
    a.connect();
    // Holding the old engine keeps it alive after its replacement, so it can still be asked for
    // its state and its address can't be reused by the new one.
    const std::shared_ptr<SyncEngine> before = a.engine();
    // A refused URL must leave the running session untouched: same engine, still connected.
    EXPECT_NE(bridgeErrorMessage([&] { a.call("sync.connect", {{"url", "ws://127.0.0.1:1/other"}}); }), "(no error)");
    EXPECT_EQ(a.engine(), before);
    EXPECT_TRUE(before->getIsConnected());

    // The test starts no relay on this port, so it checks which engine is configured and not
    // whether the new one is connected.
    EXPECT_EQ(a.call("sync.connect", {{"url", "ws://127.0.0.1:7070"}}), boost::json::value({{"ok", true}}));
    EXPECT_NE(a.engine(), before);
    EXPECT_FALSE(before->getIsConnected()) << "the replaced engine is disconnected first";
    EXPECT_EQ(a.engine()->relayURL().buffer(), "ws://127.0.0.1:7070");
}

TEST(BridgeSyncWithoutEngine, SyncOperationsAnswerWithoutAnEngine) {
    TempDir folder;
    auto storeManager = std::make_shared<StoreManager>(folder.path());
    runSync(storeManager->bootstrapSystemStore());
    auto bridge = BridgeHandler::create(storeManager, threadContext().get_executor());
    auto call = [&](const std::string& type, boost::json::object payload) {
        return runSync(bridge->handle(type, boost::json::value(std::move(payload)), std::nullopt));
    };
    EXPECT_EQ(bridge->getSyncEngine(), nullptr);
    EXPECT_EQ(call("sync.status", {}), boost::json::value({{"connected", false}}));
    EXPECT_EQ(call("sync.disconnect", {}), boost::json::value({{"ok", true}}));
    // With no engine at all this answers ok, unlike the "Not connected to relay" error of an
    // engine that is offline.
    EXPECT_EQ(call("sync.syncStore", {{"storeId", "_system"}}), boost::json::value({{"ok", true}}));
    // A local write works without sync and must not leave a dirty-tracker file in the store
    // folder.
    EXPECT_EQ(call("set", {{"storeId", "_system"}, {"key", "k"}, {"value", 1}}), boost::json::value({{"ok", true}}));
    EXPECT_FALSE(std::filesystem::exists(folder / "dirty-tracker.json"));
    runSync(bridge->cleanup());
}

}  // namespace
}  // namespace folivar::test
