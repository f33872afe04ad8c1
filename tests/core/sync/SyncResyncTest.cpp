#include "core/storage/StoreManager.h"
#include "core/sync/SyncEngine.h"
#include "platform/Base64.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TestWebSocketServer.h"

#include <boost/json/parse.hpp>
#include <boost/url/url.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

namespace folivar {
namespace {

using namespace std::chrono_literals;

// An engine with one store "S" whose keys "a" and "b" were written while offline (so they are
// unsynced) and "c" is not, connected to a stand-in relay on 127.0.0.1 that records every frame
// the engine sends and answers only what the test tells it to.
struct OfflineDevice {
    OfflineDevice() {
        store_ = runSync(context_, manager_->getStore(storeId_));
        for (const char* key : {"a", "b", "c"}) runSync(context_, store_->set(key, JSONValue(std::string(key))));
        runSync(context_, engine_->pushChanges(storeId_, {"a", "b"}));
        // A state left from an earlier connection: the relay is assumed to have been sent "a".
        (void)runSync(context_, store_->generateSyncMessage("a"));
    }

    void connect() {
        runSync(context_, engine_->connect());
        ASSERT_TRUE(runUntil([&] { return !sentOfType("sync_start").empty(); }));
    }

    void relaySends(const std::string& text) { server_.sendText(0, text); }

    std::string syncDiff(const std::string& relayNeeds) const {
        return R"({"type":"sync_diff","store":")" + storeId_ + R"(","clientNeeds":[],"relayNeeds":)" + relayNeeds + "}";
    }

    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (context_.stopped()) context_.restart();
            if (context_.run_for(5ms) == 0) std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    void settle() {
        runUntil([] { return false; }, 300ms);
    }

    std::vector<boost::json::object> sentOfType(const std::string& type) const {
        std::vector<boost::json::object> frames;
        if (server_.connectionCount() == 0) return frames;
        for (const std::string& text : server_.connection(0).received) {
            auto message = boost::json::parse(text).as_object();
            if (message.at("type") == type.c_str()) frames.push_back(std::move(message));
        }
        return frames;
    }

    // Each document's sync messages sent so far, in order.
    std::map<std::string, std::vector<std::string>> sentSyncMessages() const {
        std::map<std::string, std::vector<std::string>> messages;
        for (const auto& frame : sentOfType("changes")) {
            for (const auto& change : frame.at("changes").as_array()) {
                const auto& entry = change.as_object();
                messages[std::string(entry.at("doc").as_string())].emplace_back(entry.at("data").as_string());
            }
        }
        return messages;
    }

    // The message a fresh sync state gives for `key`: what the relay, knowing nothing, needs first.
    std::string firstRoundOf(const std::string& key) {
        runSync(context_, store_->initSyncState(key));
        return Base64::encode(std::span<const std::uint8_t>(*runSync(context_, store_->generateSyncMessage(key))));
    }

    test::TempDir dir_;
    test::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
    test::LogCapture capture_;
    asio::io_context context_;
    test::TestWebSocketServer server_;
    std::shared_ptr<StoreManager> manager_ = std::make_shared<StoreManager>(dir_.path());
    std::string storeId_ = runSync(context_, manager_->createStore("S", {}, false)).id;
    std::shared_ptr<Store> store_;
    std::shared_ptr<SyncEngine> engine_ = std::make_shared<SyncEngine>(
        manager_, boost::urls::url(server_.url("/relay")), dir_.path(), ReconnectClock{10ms, [] { return 0.0; }});
};

TEST(SyncResync, UnsyncedDocumentsGetOneFirstRoundForTheResyncsSyncDiff) {
    OfflineDevice d;
    d.connect();
    ASSERT_TRUE(d.runUntil([&] { return d.sentSyncMessages().size() == 2; }));
    d.relaySends(d.syncDiff(R"(["a","b","c"])"));
    ASSERT_TRUE(d.runUntil([&] { return d.sentSyncMessages().contains("c"); }));
    d.settle();

    const auto sent = d.sentSyncMessages();
    // "a" and "b" went out with the resync's push, "c" (not unsynced) with the answer to the diff.
    ASSERT_EQ(sent.at("a").size(), 1u);
    ASSERT_EQ(sent.at("b").size(), 1u);
    ASSERT_EQ(sent.at("c").size(), 1u);
    EXPECT_EQ(d.sentOfType("changes").size(), 2u);
    // Each is the first round of a fresh exchange, whatever the state an earlier connection left.
    for (const char* key : {"a", "b", "c"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(sent.at(key).front(), d.firstRoundOf(key));
    }
    EXPECT_TRUE(d.capture_.contains("[SyncEngine] Pushed 2 changes for store: " + d.storeId_));
}

TEST(SyncResync, OnlyTheFirstSyncDiffCountsThePushAsItsAnswer) {
    struct Case {
        const char* name;
        std::vector<std::string> diffs;  // relayNeeds of each "sync_diff", in order
        std::map<std::string, std::size_t> messages;
    };
    const std::vector<Case> cases = {
        {"a diff needing nothing, then one needing \"a\"", {"[]", R"(["a"])"}, {{"a", 2}, {"b", 1}}},
        {"two diffs needing both", {R"(["a","b"])", R"(["a","b"])"}, {{"a", 2}, {"b", 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OfflineDevice d;
        d.connect();
        ASSERT_TRUE(d.runUntil([&] { return d.sentSyncMessages().size() == 2; }));
        // A second "sync_start", as the shell sends right after connecting, gets its own diff.
        runSync(d.context_, d.engine_->syncStore(d.storeId_));
        for (const auto& relayNeeds : c.diffs) d.relaySends(d.syncDiff(relayNeeds));
        const auto counts = [&] {
            std::map<std::string, std::size_t> sent;
            for (const auto& [key, messages] : d.sentSyncMessages()) sent[key] = messages.size();
            return sent;
        };
        ASSERT_TRUE(d.runUntil([&] { return counts() == c.messages; })) << ::testing::PrintToString(counts());
        d.settle();
        EXPECT_EQ(counts(), c.messages);
    }
}

}  // namespace
}  // namespace folivar
