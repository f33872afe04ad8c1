// A connection cut in the middle of a store exchange: the device has applied the relay's changes
// and prepared its answer, but the answer never leaves. After the reconnect every device must
// agree with the relay.
#include "support/TempDir.h"
#include "core/sync/relay/SyncDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace folivar::test {
namespace {

using HeadsMap = std::map<std::string, std::vector<std::string>>;

Task<HeadsMap> sortedHeads(Device& device, std::string storeId) {
    std::shared_ptr<Store> store = co_await device.storeManager->getStore(storeId);
    if (!store) co_return HeadsMap{};
    HeadsMap heads = co_await store->getHeadsMap();
    for (auto& [key, hashes] : heads) std::sort(hashes.begin(), hashes.end());
    co_return heads;
}

class InterruptedExchange : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<DevServer>();
        user = server->issueToken("ada@example.com");
    }

    std::unique_ptr<Device> makeDevice(const std::string& name) {
        return std::make_unique<Device>(folder / name, server->relayURL(), user);
    }

    // Opens the exchange of a store created elsewhere and waits for its "_meta".
    void joinStore(Device& device, const std::string& storeId) {
        runSync(device.storeManager->createRemoteStore(storeId, "owner"));
        runSync(device.engine()->syncStore(storeId));
        ASSERT_TRUE(eventually([&]() -> Task<bool> {
            co_return (co_await device.valueText(storeId, "_meta")).has_value();
        }));
    }

    void set(Device& device, const std::string& storeId, const std::string& key, int value) {
        device.call("set", {{"storeId", storeId}, {"key", key}, {"value", {{"n", value}}}});
    }

    TempDir folder;
    std::unique_ptr<DevServer> server;
    DevServer::Token user;
};

TEST_F(InterruptedExchange, ConnectionCutBeforeTheDeviceAnswersTheRelaysChangesConvergesAfterTheReconnect) {
    auto a = makeDevice("a");
    auto b = makeDevice("b");
    a->connect();
    b->connect();
    const std::string storeId = a->createStore("Notes");
    joinStore(*b, storeId);
    set(*a, storeId, "shared", 0);
    ASSERT_TRUE(b->waitForValue(storeId, "shared", R"({"n":0})"));

    // a goes offline and edits; b edits the same key and one of its own meanwhile.
    a->call("sync.disconnect", {});
    a->reconfigure();
    set(*a, storeId, "shared", 1);
    set(*a, storeId, "onlyA", 1);
    set(*b, storeId, "shared", 2);
    set(*b, storeId, "onlyB", 2);
    // A fresh device holding b's edits shows that the relay has them before a comes back.
    auto witness = makeDevice("witness");
    witness->connect();
    joinStore(*witness, storeId);
    ASSERT_TRUE(witness->waitForValue(storeId, "onlyB", R"({"n":2})"));

    // The cut: a has applied the relay's changes of the exchange (the remote-change callback
    // runs between applying them and preparing the answer) and the connection goes; the user
    // edits the key meanwhile, so the answer that never leaves carries a change of a's own.
    std::shared_ptr<SyncEngine> engine = a->engine();
    std::shared_ptr<BridgeHandler> bridge = a->bridge;
    int cuts = 0;
    engine->setOnRemoteChange([&cuts, weakEngine = std::weak_ptr<SyncEngine>(engine), bridge,
                               storeId](std::string, std::string key) -> Task<void> {
        if (key != "shared" || cuts++ > 0) co_return;
        std::shared_ptr<SyncEngine> cutEngine = weakEngine.lock();
        if (!cutEngine) co_return;
        co_await cutEngine->disconnect();
        boost::json::object payload{{"storeId", storeId}, {"key", "shared"}, {"value", {{"n", 3}}}};
        co_await bridge->handle("set", boost::json::value(std::move(payload)), std::nullopt);
    });
    a->connect();
    ASSERT_TRUE(eventually([&]() -> Task<bool> { co_return cuts > 0 && !engine->getIsConnected(); }));

    // The same engine and the same open documents reconnect.
    a->connect();
    ASSERT_TRUE(engine->getIsConnected());

    auto fresh = makeDevice("fresh");
    fresh->connect();
    joinStore(*fresh, storeId);
    const auto converged = [&]() -> Task<bool> {
        for (Device* device : {b.get(), fresh.get()}) {
            for (const char* key : {"shared", "onlyA", "onlyB"}) {
                const auto mine = co_await a->valueText(storeId, key);
                const auto theirs = co_await device->valueText(storeId, key);
                if (mine != theirs) co_return false;
            }
        }
        const HeadsMap headsA = co_await sortedHeads(*a, storeId);
        const HeadsMap headsB = co_await sortedHeads(*b, storeId);
        const HeadsMap headsFresh = co_await sortedHeads(*fresh, storeId);
        co_return !headsA.empty() && headsA == headsB && headsA == headsFresh;
    };
    EXPECT_TRUE(eventually(converged, std::chrono::seconds(10)));
    EXPECT_EQ(runSync(a->valueText(storeId, "onlyA")), R"({"n":1})");
    EXPECT_EQ(runSync(a->valueText(storeId, "onlyB")), R"({"n":2})");
    EXPECT_EQ(runSync(fresh->valueText(storeId, "shared")), R"({"n":3})");
    EXPECT_TRUE(eventually([&]() -> Task<bool> {
        co_return (co_await engine->getPendingChangesCount()) == 0;
    }));
}

}  // namespace
}  // namespace folivar::test
