// The entries of one live message are applied to the store as one group. Two devices receive
// the same entries, one as a single frame, the other one frame per entry (as applying them one
// at a time did): both must end alike in memory, on disk, in their notifications, replies and
// log lines.
#include "core/storage/StoreManager.h"
#include "core/sync/InjectingEngine.h"
#include "platform/Base64.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/SyscallTrace.h"
#include "support/TempDir.h"
#include "support/TestWebSocketServer.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

namespace folivar::test {
namespace {

using namespace std::chrono_literals;
using Relay = SyncRelayMessage;
using Entries = std::vector<Relay::DocChange>;
using Keys = std::vector<std::string>;

constexpr const char* kStoreId = "SHARED";

// One device: its own namespace holding the store kStoreId, and an engine connected to the
// stand-in relay, whose remote-change notifications are recorded.
struct Device {
    Device(asio::io_context& context, TestWebSocketServer& server) : context(context) {
        storeManager = std::make_shared<StoreManager>(folder.path());
        runSync(context, storeManager->createRemoteStore(kStoreId, "owner"));
        engine = std::make_shared<InjectingEngine>(storeManager, boost::urls::url(server.url("/relay")), folder.path());
        engine->setOnRemoteChange([this](std::string, std::string key) -> Task<void> {
            notified.push_back(std::move(key));
            co_return;
        });
        connection = server.connectionCount();
        runSync(context, engine->connect());
    }

    void receive(Relay message) { runSync(context, engine->receive(std::move(message))); }
    std::shared_ptr<Store> store() { return runSync(context, storeManager->getStore(kStoreId)); }
    std::filesystem::path objects() const { return folder / "stores" / kStoreId / "objects"; }

    // Drops the engine and the stores, then opens the namespace afresh.
    void reopen() {
        runSync(context, engine->disconnect());
        std::weak_ptr<StoreManager> old = storeManager;
        engine.reset();
        storeManager.reset();
        // The receive loop ends (and lets go of the engine) once it sees its socket closed.
        context.restart();
        while (!old.expired() && context.run_one_for(std::chrono::seconds(5)) > 0) {
        }
        ASSERT_TRUE(old.expired());
        storeManager = std::make_shared<StoreManager>(folder.path());
    }

    asio::io_context& context;
    TempDir folder;
    std::shared_ptr<StoreManager> storeManager;
    std::shared_ptr<InjectingEngine> engine;
    std::size_t connection = 0;
    Keys notified;
};

// A live message of one kind, and how the relay would carry a key of `source` in it.
struct LiveKind {
    std::string name;
    std::function<Relay(Entries)> message;
    std::function<std::string(Store& source, const std::string& key)> entryData;
    std::string received;  // what the "Received N ..." line calls the entries
    std::string failed;    // the start of the line of an entry that failed
};

// A sync message from `source` that carries every change of the key: the first round with a
// peer that holds nothing has been run.
std::string syncMessageWithEverything(Store& source, const std::string& key) {
    TempDir peerFolder;
    Store peer(StoreMetadata{"PEER", "Peer", {}, false, {}, {}}, peerFolder / "peer");
    runSync(source.initSyncState(key));
    runSync(peer.receiveSyncMessage(key, *runSync(source.generateSyncMessage(key))));
    runSync(source.receiveSyncMessage(key, *runSync(peer.generateSyncMessage(key))));
    return Base64::encode(std::span<const std::uint8_t>(*runSync(source.generateSyncMessage(key))));
}

std::string encodedChanges(Store& source, const std::string& key) {
    const auto& doc = source.documents().at(key)->doc();
    crdt::Bytes bytes;
    for (const auto& change : doc.changes()) {
        auto chunk = doc.encodedChange(change.hash);
        bytes.insert(bytes.end(), chunk->begin(), chunk->end());
    }
    return Base64::encode(std::span<const std::uint8_t>(bytes));
}

const LiveKind kinds[] = {
    {"live_changes", [](Entries e) { return Relay{Relay::LiveChangesMessage{"live_changes", kStoreId, std::move(e)}}; },
     syncMessageWithEverything, "live changes", "Error applying sync message for "},
    {"live_documents",
     [](Entries e) { return Relay{Relay::LiveDocumentsMessage{"live_documents", kStoreId, std::move(e)}}; },
     [](Store& source, const std::string& key) {
         return Base64::encode(std::span<const std::uint8_t>(*runSync(source.getDocumentData(key))));
     },
     "live documents", "Error merging document "},
    {"live_incremental",
     [](Entries e) { return Relay{Relay::LiveIncrementalMessage{"live_incremental", kStoreId, std::move(e)}}; },
     encodedChanges, "incremental changes", "Error applying changes for "},
};

// The log lines that differ only because one device got one frame per entry: the "Received N"
// line of each frame and the count of replies sent for it.
bool countsFrames(const std::string& line) {
    return line.starts_with("[SyncEngine] Received ") || line.starts_with("[SyncEngine] Sent ");
}

std::vector<std::string> engineLines(const LogCapture& logs) {
    std::vector<std::string> lines;
    for (const auto& line : logs.lines()) {
        if (line.starts_with("[SyncEngine] ") && !countsFrames(line)) lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> otherLinesSorted(const LogCapture& logs) {
    std::vector<std::string> lines;
    for (const auto& line : logs.lines()) {
        if (!line.starts_with("[SyncEngine] ")) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

class SyncLiveFrames : public ::testing::Test {
protected:
    void SetUp() override {
        runSync(source.set("task:1", JSONObject{{"type", "task"}, {"title", "Write"}}));
        runSync(source.set("list", JSONArray{1, 2, 3}));
        runSync(source.writeMetaDocument());
    }

    // Runs the engine's work until `done` holds; false when it does not within 10 s.
    bool runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (context.stopped()) context.restart();
            if (context.run_for(5ms) == 0) std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Runs what is ready (the registry update a "_meta" change starts), so its lines are
    // written before the next step.
    void drain() {
        context.restart();
        while (context.poll() > 0) {
        }
    }

    // The (doc, data) entries of every "changes" frame the device sent to the relay, in order,
    // and how many frames carried them.
    std::pair<Entries, std::size_t> repliesOf(const Device& device) {
        Entries entries;
        std::size_t frames = 0;
        for (const std::string& text : server.connection(device.connection).received) {
            const auto message = boost::json::parse(text).as_object();
            if (message.at("type") != "changes") continue;
            ++frames;
            for (const auto& change : message.at("changes").as_array()) {
                entries.push_back({std::string(change.at("doc").as_string()), std::string(change.at("data").as_string())});
            }
        }
        return {entries, frames};
    }

    // What the device holds of `keys`, value and heads, against the source.
    void expectHoldsTheSource(Device& device, const Keys& keys) {
        auto store = device.store();
        ASSERT_TRUE(store);
        const auto heads = runSync(context, store->getHeadsMap());
        const auto sourceHeads = runSync(source.getHeadsMap());
        for (const auto& key : keys) {
            SCOPED_TRACE(key);
            EXPECT_EQ(runSync(context, store->get(key)), runSync(source.get(key)));
            ASSERT_TRUE(heads.contains(key));
            EXPECT_EQ(heads.at(key), sourceHeads.at(key));
        }
        for (const char* refused : {"bad", "worse"}) {
            EXPECT_FALSE(store->indexManager().get(refused)) << refused;
            EXPECT_FALSE(std::filesystem::exists(device.objects() / Store::documentFileName(refused))) << refused;
        }
        const auto rows = runSync(context, store->scan(ScanQuery{}));
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].first, "list");
        EXPECT_EQ(rows[1].first, "task:1");
        EXPECT_EQ(store->metadata().name, "Source");
    }

    TempDir configFolder;
    ScopedEnv config{"XDG_CONFIG_HOME", (configFolder / "config").string()};
    TempDir sourceFolder;
    Store source{StoreMetadata{"SOURCE", "Source", {"b", "a"}, false, {}, {}}, sourceFolder / "source"};
    asio::io_context context;
    TestWebSocketServer server;
};

TEST_F(SyncLiveFrames, AFrameOfEntriesEndsAsOneFramePerEntryAndFlushesTheFolderOnce) {
    const Keys changed = {"task:1", "list", "_meta"};
    const std::string garbage = Base64::encode(std::string_view("\x85\x6f\x4a\x83 not a crdt payload"));
    for (const LiveKind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // A damaged entry and one that is not base64 among the good ones fail alone.
        const Entries entries = {{"task:1", kind.entryData(source, "task:1")},
                                 {"worse", "%%%"},
                                 {"list", kind.entryData(source, "list")},
                                 {"bad", garbage},
                                 {"_meta", kind.entryData(source, "_meta")}};

        Device grouped(context, server);
        Device single(context, server);
        ASSERT_TRUE(runUntil([&] {
            return server.connectionCount() == single.connection + 1 && server.connection(grouped.connection).open &&
                   server.connection(single.connection).open;
        }));

        auto groupedLogs = std::make_unique<LogCapture>();
        SyscallTrace trace;
        grouped.receive(kind.message(entries));
        const auto flushed = trace.stopAndListFlushed();
        drain();
        auto singleLogs = std::make_unique<LogCapture>();
        for (const auto& entry : entries) single.receive(kind.message({entry}));
        drain();

        // One flush of the objects folder for the three documents of the frame.
        const auto objects = std::filesystem::canonical(grouped.objects());
        EXPECT_EQ(std::count(flushed.begin(), flushed.end(), objects), 1);

        EXPECT_EQ(grouped.notified, changed);
        EXPECT_EQ(single.notified, changed);
        EXPECT_EQ(engineLines(*groupedLogs), engineLines(*singleLogs));
        EXPECT_EQ(otherLinesSorted(*groupedLogs), otherLinesSorted(*singleLogs));
        EXPECT_TRUE(groupedLogs->contains("[SyncEngine] Received 5 " + kind.received + " for store: SHARED"));
        EXPECT_TRUE(groupedLogs->contains("[SyncEngine] Failed to decode base64 for worse"));
        EXPECT_TRUE(groupedLogs->containsFragment("[SyncEngine] " + kind.failed + "bad: "));

        if (kind.name == "live_changes") {
            ASSERT_TRUE(runUntil([&] { return repliesOf(grouped).first.size() == 3 && repliesOf(single).first.size() == 3; }));
            const auto [groupedReplies, groupedFrames] = repliesOf(grouped);
            const auto [singleReplies, singleFrames] = repliesOf(single);
            EXPECT_EQ(groupedFrames, 1u);
            EXPECT_EQ(singleFrames, 3u);
            EXPECT_EQ(groupedReplies, singleReplies);
            Keys replied;
            for (const auto& reply : groupedReplies) replied.push_back(reply.doc);
            EXPECT_EQ(replied, changed);
            EXPECT_TRUE(groupedLogs->contains("[SyncEngine] Sent 3 sync responses for live changes"));
        }
        groupedLogs.reset();
        singleLogs.reset();

        expectHoldsTheSource(grouped, changed);
        expectHoldsTheSource(single, changed);
        grouped.reopen();
        single.reopen();
        expectHoldsTheSource(grouped, changed);
        expectHoldsTheSource(single, changed);
    }
}

}  // namespace
}  // namespace folivar::test
