// Writes to one store of a namespace until it is killed, for the tests that kill it and open
// the store again.
//
// --mixed: random steps of every kind a store is written by: single sets, sets started
// together (one group), bridge batches, deletions, a deletion and a set of one key in one
// group, and a peer's sync frames. Before a write starts it prints "start <key> <n>" and once
// it has returned "done <key> <n>" (n = -1 for a deletion), each line flushed, so the test
// knows which values a key may hold after the kill: the last one done, or one started since.
//
// --fail-point delete | delete-then-set: writes "k" and "other", prints "ready", then sets
// FOLIVAR_KILL_AT_FOLDER_FLUSH, so that the fail-point library loaded beside it kills
// the process at the next flush of the objects/ folder, and deletes "k" (and sets it anew in
// the same group).
//
// Usage: store_kill_writer --mixed <namespace folder> <store id> <round> <seed>
//        store_kill_writer --fail-point <case> <namespace folder> <store id>

#include "core/bridge/BridgeHandler.h"
#include "core/storage/Document.h"
#include "core/storage/StoreManager.h"
#include "platform/Log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

using folivar::Task;

folivar::JSONValue valueOf(int n) {
    return folivar::JSONValue(folivar::JSONObject{{"n", n}, {"padding", std::string(200, 'p')}});
}

void report(const char* what, const std::string& key, int n) { std::cout << what << ' ' << key << ' ' << n << std::endl; }

// Runs the tasks side by side (so that the store's writes among them share a group) and returns
// when all have ended. Throws the first failure.
Task<void> together(std::vector<Task<void>> tasks) {
    auto executor = co_await folivar::asio::this_coro::executor;
    folivar::asio::steady_timer allEnded(executor, folivar::asio::steady_timer::time_point::max());
    std::size_t running = tasks.size();
    std::exception_ptr failure;
    for (auto& task : tasks) {
        auto onEnd = [&](std::exception_ptr error) {
            if (error && !failure) failure = error;
            if (--running == 0) allEnded.cancel();
        };
        folivar::asio::co_spawn(executor, std::move(task), onEnd);
    }
    boost::system::error_code cancelled;
    auto untilEnded = folivar::asio::redirect_error(folivar::asio::use_awaitable, cancelled);
    if (running > 0) co_await allEnded.async_wait(untilEnded);
    if (failure) std::rethrow_exception(failure);
}

Task<void> setKey(std::shared_ptr<folivar::Store> store, std::string key, int n) {
    report("start", key, n);
    co_await store->set(key, valueOf(n));
    report("done", key, n);
}

Task<void> deleteKey(std::shared_ptr<folivar::Store> store, std::string key) {
    report("start", key, -1);
    co_await store->delete_(key);
    report("done", key, -1);
}

// A peer's new documents, brought by sync frames until the peer has nothing more to send.
Task<void> receiveFrames(std::shared_ptr<folivar::Store> store, std::vector<std::string> keys, int n) {
    std::vector<std::unique_ptr<folivar::Document>> sources;
    for (const auto& key : keys) {
        auto source = std::make_unique<folivar::Document>(key, "/nonexistent/" + key);
        co_await source->setValue(valueOf(n));
        sources.push_back(std::move(source));
        report("start", key, n);
    }
    while (true) {
        std::vector<folivar::Store::RemoteMessage> frame;
        for (auto& source : sources) {
            std::optional<crdt::Bytes> message = co_await source->generateSyncMessage();
            if (message) frame.push_back({source->key(), std::move(*message)});
        }
        if (frame.empty()) break;
        const auto outcomes = co_await store->applyRemoteMessages(std::move(frame));
        for (const auto& outcome : outcomes) {
            if (outcome.failure) std::rethrow_exception(outcome.failure);
        }
        for (auto& source : sources) {
            std::optional<crdt::Bytes> reply = co_await store->generateSyncMessage(source->key());
            if (reply) co_await source->receiveSyncMessage(std::move(*reply));
        }
    }
    for (const auto& key : keys) report("done", key, n);
}

Task<void> batch(std::shared_ptr<folivar::BridgeHandler> handler, std::string storeId,
                 std::vector<std::pair<std::string, int>> writes) {
    boost::json::array operations;
    for (const auto& [key, n] : writes) {
        report("start", key, n);
        if (n < 0) {
            operations.push_back(boost::json::object{{"op", "delete"}, {"storeId", storeId}, {"key", key}});
        } else {
            operations.push_back(boost::json::object{
                {"op", "set"}, {"storeId", storeId}, {"key", key},
                {"value", boost::json::object{{"n", n}, {"padding", std::string(200, 'p')}}}});
        }
    }
    boost::json::object payload{{"operations", std::move(operations)}};
    const auto results = co_await handler->handle("batch", std::move(payload), std::nullopt);
    for (const auto& result : results.as_array()) {
        if (!result.as_object().at("ok").as_bool()) throw std::runtime_error("a batch operation failed");
    }
    for (const auto& [key, n] : writes) report("done", key, n);
}

Task<void> mixUntilKilled(std::shared_ptr<folivar::StoreManager> manager, std::string storeId, std::string round,
                          unsigned seed) {
    auto executor = co_await folivar::asio::this_coro::executor;
    auto handler = folivar::BridgeHandler::create(manager, executor);
    auto store = co_await manager->getStore(storeId);
    if (!store) throw std::runtime_error("store does not open: " + storeId);
    std::mt19937 random(seed);
    // Keys this run wrote and did not delete since; deletions pick among them.
    std::vector<std::string> present;
    int next = 0;
    auto newKey = [&] { return "r" + round + "/k" + std::to_string(next++); };
    auto takePresent = [&] {
        const auto index = random() % present.size();
        auto key = present[index];
        present.erase(present.begin() + static_cast<std::ptrdiff_t>(index));
        return key;
    };
    for (int n = 0; n < 100000; ++n) {
        const auto step = random() % 6;
        if (present.size() < 4 || step == 0) {
            const auto key = newKey();
            co_await setKey(store, key, n);
            present.push_back(key);
        } else if (step == 1) {
            std::vector<Task<void>> sets;
            for (int i = 0; i < 10; ++i) {
                const auto key = i % 2 == 0 ? newKey() : present[random() % present.size()];
                if (std::find(present.begin(), present.end(), key) == present.end()) present.push_back(key);
                sets.push_back(setKey(store, key, n));
            }
            // Keys picked twice are set twice in the group; the later value wins.
            co_await together(std::move(sets));
        } else if (step == 2) {
            co_await deleteKey(store, takePresent());
        } else if (step == 3) {
            const auto key = takePresent();
            std::vector<Task<void>> both;
            both.push_back(deleteKey(store, key));
            both.push_back(setKey(store, key, n));
            co_await together(std::move(both));
            present.push_back(key);
        } else if (step == 4) {
            std::vector<std::string> keys;
            for (int i = 0; i < 5; ++i) keys.push_back(newKey());
            co_await receiveFrames(store, keys, n);
            present.insert(present.end(), keys.begin(), keys.end());
        } else {
            std::vector<std::pair<std::string, int>> writes{{newKey(), n}, {takePresent(), -1}, {newKey(), n}};
            co_await batch(handler, storeId, writes);
            present.push_back(writes[0].first);
            present.push_back(writes[2].first);
        }
    }
}

Task<void> failAt(std::shared_ptr<folivar::StoreManager> manager, std::string storeId, std::string failCase) {
    auto store = co_await manager->getStore(storeId);
    if (!store) throw std::runtime_error("store does not open: " + storeId);
    co_await store->set("k", valueOf(1));
    co_await store->set("other", valueOf(7));
    std::cout << "ready" << std::endl;
    ::setenv("FOLIVAR_KILL_AT_FOLDER_FLUSH", "1", 1);
    if (failCase == "delete") {
        co_await store->delete_("k");
    } else {
        std::vector<Task<void>> both;
        both.push_back(store->delete_("k"));
        both.push_back(store->set("k", valueOf(2)));
        co_await together(std::move(both));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const bool mixed = arguments.size() == 5 && arguments[0] == "--mixed";
    const bool failPoint = arguments.size() == 4 && arguments[0] == "--fail-point";
    if (!mixed && !failPoint) {
        std::cerr << "usage: store_kill_writer --mixed <namespace folder> <store id> <round> <seed>\n"
                     "       store_kill_writer --fail-point delete|delete-then-set <namespace folder> <store id>\n";
        return 2;
    }
    folivar::Log::setSink([](const std::string&) {});  // standard output carries the reports only
    try {
        if (mixed) {
            auto manager = std::make_shared<folivar::StoreManager>(arguments[1]);
            folivar::runSync(mixUntilKilled(manager, arguments[2], arguments[3],
                                            static_cast<unsigned>(std::stoul(arguments[4]))));
        } else {
            auto manager = std::make_shared<folivar::StoreManager>(arguments[2]);
            folivar::runSync(failAt(manager, arguments[3], arguments[1]));
        }
    } catch (const std::exception& failure) {
        std::cerr << "store_kill_writer: " << failure.what() << '\n';
        return 1;
    }
    // The fail-point cases end here only when no flush of the folder killed them.
    return failPoint ? 3 : 0;
}
