// Writes values to several stores of one namespace, one after another, until it is killed.
// After each write has returned it prints "<storeId> <key> <n>" on standard output, so the
// test that kills it knows which writes must survive. Every tenth round it also renames each
// store, so a kill can land in a metadata.json write as well.
//
// With --received, the values arrive instead as a peer's sync messages, 20 documents per
// frame, applied with Store::applyRemoteMessages (one grouped flush per frame); a document is
// reported once the frame that brought its value has returned.
//
// With --grouped, the values are written as a page writes them: "set" requests to the bridge,
// eight per store started together so that they share one flush, with a sync engine that is
// not connected (each written key is marked unsynced in the namespace's dirty tracker before
// the request returns). A value is reported once its request has returned.
//
// Usage: store_crash_writer [--received | --grouped] <namespace folder> <round> <store id>...

#include "core/bridge/BridgeHandler.h"
#include "core/storage/Document.h"
#include "core/storage/StoreManager.h"
#include "platform/Log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/url.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

folivar::Task<void> writeUntilKilled(std::shared_ptr<folivar::StoreManager> manager, std::string round,
                                     std::vector<std::string> storeIds) {
    const std::string padding(512, 'p');
    for (int n = 0; n < 100000; ++n) {
        for (const auto& storeId : storeIds) {
            auto store = co_await manager->getStore(storeId);
            if (!store) throw std::runtime_error("store does not open: " + storeId);
            const auto key = "r" + round + "/key-" + std::to_string(n);
            folivar::JSONValue value(folivar::JSONObject{{"n", n}, {"padding", padding}});
            co_await store->set(key, std::move(value));
            std::cout << storeId << ' ' << key << ' ' << n << std::endl;  // endl: flushed per write
            if (n % 10 == 9) {
                co_await manager->updateStoreName(storeId, "name-" + std::to_string(n));
            }
        }
    }
}

// Runs the sync exchange between `sources` (the peer's documents) and the store until the
// peer has nothing more to send; each of the peer's turns reaches the store as one frame.
folivar::Task<void> exchange(folivar::Store& store, std::vector<std::unique_ptr<folivar::Document>>& sources) {
    while (true) {
        std::vector<folivar::Store::RemoteMessage> frame;
        for (auto& source : sources) {
            std::optional<crdt::Bytes> message = co_await source->generateSyncMessage();
            if (message) frame.push_back({source->key(), std::move(*message)});
        }
        if (frame.empty()) co_return;
        const auto outcomes = co_await store.applyRemoteMessages(std::move(frame));
        for (const auto& outcome : outcomes) {
            if (outcome.failure) std::rethrow_exception(outcome.failure);
        }
        for (auto& source : sources) {
            std::optional<crdt::Bytes> reply = co_await store.generateSyncMessage(source->key());
            if (reply) co_await source->receiveSyncMessage(std::move(*reply));
        }
    }
}

folivar::Task<void> receiveUntilKilled(std::shared_ptr<folivar::StoreManager> manager, std::string round,
                                       std::vector<std::string> storeIds) {
    const std::string padding(512, 'p');
    constexpr int documentsPerFrame = 20;
    for (int n = 0; n < 100000; n += documentsPerFrame) {
        for (const auto& storeId : storeIds) {
            auto store = co_await manager->getStore(storeId);
            if (!store) throw std::runtime_error("store does not open: " + storeId);
            std::vector<std::unique_ptr<folivar::Document>> sources;
            for (int i = n; i < n + documentsPerFrame; ++i) {
                const auto key = "r" + round + "/received-" + std::to_string(i);
                // The peer's documents live in memory only; their file names are never written.
                auto source = std::make_unique<folivar::Document>(key, "/nonexistent/" + std::to_string(i));
                folivar::JSONValue value(folivar::JSONObject{{"n", i}, {"padding", padding}});
                co_await source->setValue(std::move(value));
                sources.push_back(std::move(source));
            }
            co_await exchange(*store, sources);
            for (int i = n; i < n + documentsPerFrame; ++i) {
                std::cout << storeId << " r" << round << "/received-" << i << ' ' << i << '\n';
            }
            std::cout.flush();
        }
    }
}

// Starts a "set" request for each key at once and returns when all have returned; each is
// reported as it returns. Throws the first failure.
folivar::Task<void> setTogether(folivar::BridgeHandler& handler, std::string storeId, std::vector<std::string> keys,
                                int firstN) {
    auto executor = co_await folivar::asio::this_coro::executor;
    folivar::asio::steady_timer allReturned(executor, folivar::asio::steady_timer::time_point::max());
    std::size_t running = keys.size();
    std::exception_ptr failure;
    const std::string padding(512, 'p');
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const int n = firstN + static_cast<int>(i);
        boost::json::object payload{{"storeId", storeId}, {"key", keys[i]},
                                    {"value", boost::json::object{{"n", n}, {"padding", padding}}}};
        auto onReturn = [&, key = keys[i], n](std::exception_ptr error, boost::json::value) {
            if (error && !failure) failure = error;
            if (!error) std::cout << storeId << ' ' << key << ' ' << n << std::endl;  // endl: flushed per write
            if (--running == 0) allReturned.cancel();
        };
        folivar::asio::co_spawn(executor, handler.handle("set", std::move(payload), std::nullopt), onReturn);
    }
    boost::system::error_code cancelled;
    auto untilReturned = folivar::asio::redirect_error(folivar::asio::use_awaitable, cancelled);
    co_await allReturned.async_wait(untilReturned);
    if (failure) std::rethrow_exception(failure);
}

folivar::Task<void> writeGroupedUntilKilled(std::shared_ptr<folivar::StoreManager> manager, std::string round,
                                            std::vector<std::string> storeIds) {
    auto executor = co_await folivar::asio::this_coro::executor;
    auto handler = folivar::BridgeHandler::create(manager, executor);
    // Nothing listens there: the engine stays offline and keeps every write queued.
    co_await handler->configureSyncEngine(boost::urls::url("ws://127.0.0.1:9/relay"));
    constexpr int writesPerGroup = 8;
    for (int n = 0; n < 100000; n += writesPerGroup) {
        for (const auto& storeId : storeIds) {
            std::vector<std::string> keys;
            for (int i = n; i < n + writesPerGroup; ++i) keys.push_back("r" + round + "/grouped-" + std::to_string(i));
            co_await setTogether(*handler, storeId, std::move(keys), n);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 && std::string(argv[1]).starts_with("--") ? argv[1] : "";
    if (!mode.empty()) {
        --argc;
        ++argv;
    }
    if (argc < 4 || (mode != "" && mode != "--received" && mode != "--grouped")) {
        std::cerr << "usage: store_crash_writer [--received | --grouped] <namespace folder> <round> <store id>...\n";
        return 2;
    }
    folivar::Log::setSink([](const std::string&) {});  // standard output carries the reports only
    try {
        auto manager = std::make_shared<folivar::StoreManager>(argv[1]);
        std::vector<std::string> storeIds(argv + 3, argv + argc);
        if (mode == "--received") {
            folivar::runSync(receiveUntilKilled(manager, argv[2], std::move(storeIds)));
        } else if (mode == "--grouped") {
            folivar::runSync(writeGroupedUntilKilled(manager, argv[2], std::move(storeIds)));
        } else {
            folivar::runSync(writeUntilKilled(manager, argv[2], std::move(storeIds)));
        }
    } catch (const std::exception& failure) {
        std::cerr << "store_crash_writer: " << failure.what() << '\n';
        return 1;
    }
    return 0;
}
