// A store far larger than one WebSocket frame (1,000 keys of 50 KB) written offline, pushed
// on connect, and synced to a fresh device through the development relay. The heaviest sync
// test: it moves about 50 MB each way.
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "core/sync/relay/SyncDevice.h"

#include <gtest/gtest.h>

#include <random>

namespace folivar::test {
namespace {

constexpr std::size_t keyCount = 1000;
constexpr std::size_t valueLength = 50 * 1000;

// Random letters and digits: the documents' compression cannot make the store small.
std::vector<std::string> randomValues() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937_64 generator(21);
    std::vector<std::string> values(keyCount);
    for (std::string& value : values) {
        value.resize(valueLength);
        for (char& c : value) c = alphabet[generator() % alphabet.size()];
    }
    return values;
}

std::string keyFor(std::size_t index) { return "item-" + std::to_string(index); }

TEST(LargeStoreSync, FiftyMegabytesWrittenOfflineReachTheRelayAndAFreshDevice) {
    LogCapture logs;
    TempDir folder;
    DevServer server;
    const DevServer::Token user = server.issueToken("ada@example.com");
    const std::vector<std::string> values = randomValues();

    Device writer(folder / "writer", server.relayURL(), user);
    const std::string storeId = writer.createStore("Archive");
    for (std::size_t i = 0; i < keyCount; ++i) {
        writer.call("set", {{"storeId", storeId}, {"key", keyFor(i)}, {"value", values[i]}});
    }
    writer.connect();
    ASSERT_TRUE(eventually(
        [&]() -> Task<bool> {
            co_return (co_await writer.engine()->getDirtyCount(storeId)) == 0;
        },
        std::chrono::seconds(120)))
        << "the relay confirmed every document";

    Device fresh(folder / "fresh", server.relayURL(), user);
    fresh.connect();
    runSync(fresh.storeManager->createRemoteStore(storeId, "owner"));
    runSync(fresh.engine()->syncStore(storeId));
    std::shared_ptr<Store> store = runSync(fresh.storeManager->getStore(storeId));
    ASSERT_TRUE(store);
    ASSERT_TRUE(eventually([&]() -> Task<bool> { co_return store->documents().size() >= keyCount; },
                           std::chrono::seconds(120)));
    for (std::size_t i = 0; i < keyCount; i += 97) {
        const auto expected = boost::json::serialize(boost::json::value(values[i]));
        ASSERT_TRUE(fresh.waitForValue(storeId, keyFor(i), expected)) << keyFor(i);
    }
    ASSERT_TRUE(fresh.waitForValue(storeId, keyFor(keyCount - 1), boost::json::serialize(boost::json::value(values.back()))));

    // One connection each, never lost.
    EXPECT_FALSE(logs.containsFragment("[SyncEngine] Receive error"));
    EXPECT_FALSE(logs.containsFragment("[SyncEngine] Scheduling reconnect"));
    EXPECT_TRUE(writer.engine()->getIsConnected());
    EXPECT_TRUE(fresh.engine()->getIsConnected());
}

}  // namespace
}  // namespace folivar::test
