// Page writes that arrive together, with a sync engine that is offline: they share the store's
// flush and the dirty tracker's save, and each still returns only once both are on disk.
#include "BridgeTestSupport.h"

#include "core/sync/DirtyTracker.h"
#include "support/SyscallTrace.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

namespace folivar::test {
namespace {

struct Request {
    std::string type;
    boost::json::value payload;
};

// Starts every request at once and runs them all to their end; each one's failure text, or
// "ok". Whether the tracker file already held the request's key when it returned is noted in
// `markedAtReturn`.
std::vector<std::string> runTogether(BridgeHandler& handler, std::vector<Request> requests,
                                     const std::function<bool(const std::string& key)>& isMarkedOnDisk,
                                     std::vector<bool>& markedAtReturn) {
    auto& context = threadContext();
    std::vector<std::string> results(requests.size());
    markedAtReturn.assign(requests.size(), false);
    std::size_t finished = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const std::string key(requests[i].payload.at("key").as_string());
        auto onReturn = [&, i, key](std::exception_ptr failure, boost::json::value) {
            results[i] = "ok";
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& error) {
                    results[i] = error.what();
                }
            }
            markedAtReturn[i] = isMarkedOnDisk(key);
            ++finished;
        };
        asio::co_spawn(context, handler.handle(requests[i].type, requests[i].payload, std::nullopt), onReturn);
    }
    while (finished < requests.size()) {
        if (context.stopped()) context.restart();
        context.run_one();
    }
    return results;
}

struct BridgeGroupedWrites : BridgeFixture {
    std::string storeId = create("S").id;

    BridgeGroupedWrites() {
        // Nothing listens there: the engine stays offline and queues every write.
        runSync(handler->configureSyncEngine(boost::urls::url("ws://127.0.0.1:9/relay")));
        put(storeId, "old-1", 1);
        put(storeId, "old-2", 2);
    }

    // Whether the tracker's file marks the key, as the next start of the program reads it.
    bool isMarkedOnDisk(const std::string& key) const {
        DirtyTracker onDisk(root.path());
        return onDisk.getDirtyDocs(storeId).contains(key) || onDisk.getPendingDeletions(storeId).contains(key);
    }
};

TEST_F(BridgeGroupedWrites, ShareOneFlushOfTheStoreAndOneSaveOfTheTrackerAndReturnOnceBothAreDurable) {
    std::vector<Request> requests;
    std::vector<std::string> setKeys;
    for (int i = 0; i < 8; ++i) {
        setKeys.push_back("new-" + std::to_string(i));
        requests.push_back({"set", boost::json::object{{"storeId", storeId}, {"key", setKeys.back()}, {"value", i}}});
    }
    for (const char* key : {"old-1", "old-2"}) {
        requests.push_back({"delete", boost::json::object{{"storeId", storeId}, {"key", key}}});
    }

    LogCapture logs;
    std::vector<bool> markedAtReturn;
    std::vector<fs::path> flushed;
    std::vector<std::string> results;
    {
        SyscallTrace trace;
        results = runTogether(*handler, std::move(requests), [&](const std::string& key) { return isMarkedOnDisk(key); },
                              markedAtReturn);
        flushed = trace.stopAndListFlushed();
    }
    EXPECT_EQ(results, std::vector<std::string>(10, "ok"));
    EXPECT_EQ(markedAtReturn, std::vector<bool>(10, true)) << "a request returned before its key's mark was saved";

    const auto storeFolder = fs::canonical(root / "stores" / storeId);
    const auto countIn = [&](const fs::path& folder, const std::string& prefix) {
        return std::count_if(flushed.begin(), flushed.end(), [&](const fs::path& path) {
            return path.parent_path() == folder && path.filename().string().starts_with(prefix);
        });
    };
    const auto countOf = [&](const fs::path& path) { return std::count(flushed.begin(), flushed.end(), path); };
    EXPECT_EQ(countOf(storeFolder / "objects"), 1) << "one flush of the folder, which also makes the deletions durable";
    EXPECT_EQ(countOf(storeFolder / "index.sqlite-wal"), 1) << "one index transaction";
    EXPECT_EQ(countIn(fs::canonical(root.path()), ".tmp-"), 1) << "one save of the dirty tracker";
    const auto lines = logs.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[DirtyTracker] Saved state"), 1);

    DirtyTracker onDisk(root.path());
    EXPECT_EQ(onDisk.getDirtyDocs(storeId), std::set<std::string>(setKeys.begin(), setKeys.end()));
    EXPECT_EQ(onDisk.getPendingDeletions(storeId), (std::set<std::string>{"old-1", "old-2"}));
    for (const auto& key : setKeys) EXPECT_TRUE(store(storeId)->indexManager().get(key)) << key;
    EXPECT_FALSE(store(storeId)->indexManager().get("old-1"));
}

}  // namespace
}  // namespace folivar::test
