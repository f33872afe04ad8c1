// What the relay sends is outside input: bad base64, CRDT garbage and unknown store ids are
// logged and skipped per document; nothing local is lost and nothing is written for them.
#include "core/storage/StoreManager.h"
#include "core/sync/InjectingEngine.h"
#include "platform/Base64.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace folivar::test {
namespace {

// Drives an engine that is never connected: receive() hands it messages directly, on top of a real
// store in a temporary folder. The store starts with one document, keep, and the tests check
// afterwards that it still has its value.
class SyncBadInput : public ::testing::Test {
protected:
    void SetUp() override {
        storeManager = std::make_shared<StoreManager>(folder.path());
        runSync(storeManager->bootstrapSystemStore());
        storeId = runSync(storeManager->createStore("S", {}, false)).id;
        store = runSync(storeManager->getStore(storeId));
        runSync(store->set("keep", JSONValue::decode(R"({"v":1})")));
        // The address merely has to form a URL, because no test here calls connect().
        engine = std::make_shared<InjectingEngine>(storeManager, boost::urls::url("ws://127.0.0.1:9/relay"),
                                                   folder.path());
        // Collects the key of each change reported to the application, so an empty list means that
        // nothing was announced.
        engine->setOnRemoteChange([this](std::string, std::string key) -> Task<void> {
            remoteChanges.push_back(std::move(key));
            co_return;
        });
    }

    // Looks on disk and not in the store, so a document written by mistake is found even if the
    // store does not list it. The file name has to come from documentFileName(), as a key is not
    // itself the name.
    bool hasFile(const std::string& key) const {
        return std::filesystem::exists(folder / "stores" / storeId / "objects" / Store::documentFileName(key));
    }

    TempDir folder;
    std::shared_ptr<StoreManager> storeManager;
    std::string storeId;
    std::shared_ptr<Store> store;
    std::shared_ptr<InjectingEngine> engine;
    std::vector<std::string> remoteChanges;
};

TEST_F(SyncBadInput, BadEntriesOfLiveMessagesAreLoggedAndSkipped) {
    LogCapture logs;
    // The payload is valid base64 around bytes that are no CRDT data. It therefore passes the
    // decoding step and fails in the one after it, which gives the second kind of log line.
    const std::string garbage = Base64::encode(std::string_view("\x85\x6f\x4a\x83 not a crdt payload"));
    using Relay = SyncRelayMessage;
    // The bad entry comes first and the others must still be reached: a failure skips its own
    // entry and not the rest of the message. keep is included to show that garbage for an existing
    // document leaves it as it was.
    runSync(engine->receive({Relay::LiveChangesMessage{"live_changes", storeId, {{"a", "%%%"}, {"b", garbage}, {"keep", garbage}}}}));
    runSync(engine->receive({Relay::LiveDocumentsMessage{"live_documents", storeId, {{"c", "abc"}, {"d", garbage}}}}));
    runSync(engine->receive({Relay::LiveIncrementalMessage{"live_incremental", storeId, {{"e", garbage}, {"keep", garbage}}}}));
    runSync(engine->receive({Relay::ChangesMessage{"changes", storeId, {{"f", "=bad="}, {"g", garbage}}}}));

    EXPECT_TRUE(logs.contains("[SyncEngine] Failed to decode base64 for a"));
    // A fragment is matched here because the text of the CRDT error follows the colon; the base64
    // lines are compared whole.
    EXPECT_TRUE(logs.containsFragment("[SyncEngine] Error applying sync message for b: "));
    EXPECT_TRUE(logs.containsFragment("[SyncEngine] Error applying sync message for keep: "));
    EXPECT_TRUE(logs.contains("[SyncEngine] Failed to decode base64 for c"));
    EXPECT_TRUE(logs.containsFragment("[SyncEngine] Error merging document d: "));
    EXPECT_TRUE(logs.containsFragment("[SyncEngine] Error applying changes for e: "));
    EXPECT_TRUE(logs.containsFragment("[SyncEngine] Error applying change for g: "));
    EXPECT_FALSE(logs.containsFragment("for f")) << "invalid base64 in an exchange is skipped silently";

    EXPECT_TRUE(remoteChanges.empty());
    EXPECT_EQ(runSync(store->get("keep")), JSONValue::decode(R"({"v":1})"));
    for (const char* key : {"a", "b", "c", "d", "e", "f", "g"}) EXPECT_FALSE(hasFile(key)) << key;
    // Just keep is left, so none of the failed keys was added as an empty document.
    EXPECT_EQ(store->countItems(), 1);
}

TEST_F(SyncBadInput, MessagesForUnknownStoresChangeNothing) {
    LogCapture logs;
    using Relay = SyncRelayMessage;
    const std::string data = Base64::encode(std::string_view("x"));
    // The key exists in the real store. Were a message applied to the wrong store, keep would
    // change or be reported, and the last two checks would show it.
    runSync(engine->receive({Relay::LiveChangesMessage{"live_changes", "nope", {{"keep", data}}}}));
    runSync(engine->receive({Relay::LiveDeletionsMessage{"live_deletions", "nope", {"keep"}}}));
    runSync(engine->receive({Relay::SyncDiffMessage{"sync_diff", "nope", {}, {"keep"}}}));
    runSync(engine->receive({Relay::ChangesMessage{"changes", "nope", {{"keep", data}}}}));
    // Completion is logged for an unknown store as well; the message must not throw.
    runSync(engine->receive({Relay::SyncCompleteMessage{"sync_complete", "nope", {{"keep", {}}}}}));
    EXPECT_TRUE(logs.contains("[SyncEngine] Received 1 live changes for store: nope"));
    EXPECT_TRUE(logs.contains("[SyncEngine] Store not found: nope"));
    EXPECT_TRUE(logs.contains("[SyncEngine] Sync complete for store: nope"));
    EXPECT_EQ(runSync(store->get("keep")), JSONValue::decode(R"({"v":1})"));
    EXPECT_TRUE(remoteChanges.empty());
}

TEST_F(SyncBadInput, LiveDeletionsOfUnknownKeysStillReachTheCallbackAndTheSystemIdMapsBack) {
    LogCapture logs;
    runSync(storeManager->getSystemStore());
    // The relay's id for the system store has a suffix after the colon, and the log shows it
    // mapped to plain _system. The key has no document there, but the deletion is still logged and
    // passed to the callback.
    runSync(engine->receive({SyncRelayMessage::LiveDeletionsMessage{"live_deletions", "_system:someone", {"never"}}}));
    EXPECT_TRUE(logs.contains("[SyncEngine] Received 1 deletions for store: _system"));
    EXPECT_TRUE(logs.contains("[SyncEngine] Deleted never"));
    EXPECT_EQ(remoteChanges, std::vector<std::string>{"never"});
}

TEST_F(SyncBadInput, PushesWhileOfflineAreQueuedAndOfflineOnlyStoresAreLeftAlone) {
    LogCapture logs;
    // other has no document in the store and is queued all the same: a push records keys and does
    // not look at the documents.
    runSync(engine->pushChanges(storeId, {"keep", "other"}));
    EXPECT_TRUE(logs.contains("[SyncEngine] Offline - queued 2 changes for store: " + storeId));
    EXPECT_EQ(runSync(engine->getDirtyCount(storeId)), 2u);

    // The last argument makes the store offline-only. Pushes to it leave no trace, neither a count
    // nor a log line, since its keys would otherwise stay pending for good.
    const std::string offlineId = runSync(storeManager->createStore("Local", {}, true)).id;
    runSync(engine->pushChanges(offlineId, {"k"}));
    runSync(engine->pushDeletions(offlineId, {"k"}));
    EXPECT_EQ(runSync(engine->getDirtyCount(offlineId)), 0u);
    EXPECT_FALSE(logs.containsFragment("for store: " + offlineId));

    // The deletion moves keep from the dirty to the pending set. With other still dirty, the count
    // is 1 + 1 = 2, as before.
    runSync(engine->pushDeletions(storeId, {"keep"}));
    EXPECT_TRUE(logs.contains("[SyncEngine] Offline - queued 1 deletions for store: " + storeId));
    EXPECT_EQ(runSync(engine->getDirtyCount(storeId)), 2u) << "a deleted key is no longer dirty but pending";
}

TEST_F(SyncBadInput, SyncStoreNeedsAConnectionAndARegisteredStore) {
    try {
        // The engine was never connected, so this has to throw. Returning normally would make the
        // caller believe the store had been synced.
        runSync(engine->syncStore(storeId));
        FAIL();
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), "Not connected to relay");
    }
}

}  // namespace
}  // namespace folivar::test
