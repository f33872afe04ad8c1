// Writes values to several stores of one namespace, one after another, until it is killed.
// After each write has returned it prints "<storeId> <key> <n>" on standard output, so the
// test that kills it knows which writes must survive. Every tenth round it also renames each
// store, so a kill can land in a metadata.json write as well.
//
// With --received, the values arrive instead as a peer's sync messages, 20 documents per
// frame, applied with Store::receiveSyncMessages (one grouped flush per frame); a document is
// reported once the frame that brought its value has returned.
//
// Usage: store_crash_writer [--received] <namespace folder> <round> <store id>...

#include "core/storage/Document.h"
#include "core/storage/StoreManager.h"
#include "platform/Log.h"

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
        const auto outcomes = co_await store.receiveSyncMessages(std::move(frame));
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

}  // namespace

int main(int argc, char** argv) {
    const bool received = argc > 1 && std::string(argv[1]) == "--received";
    if (received) {
        --argc;
        ++argv;
    }
    if (argc < 4) {
        std::cerr << "usage: store_crash_writer [--received] <namespace folder> <round> <store id>...\n";
        return 2;
    }
    folivar::Log::setSink([](const std::string&) {});  // standard output carries the reports only
    try {
        auto manager = std::make_shared<folivar::StoreManager>(argv[1]);
        std::vector<std::string> storeIds(argv + 3, argv + argc);
        if (received) {
            folivar::runSync(receiveUntilKilled(manager, argv[2], std::move(storeIds)));
        } else {
            folivar::runSync(writeUntilKilled(manager, argv[2], std::move(storeIds)));
        }
    } catch (const std::exception& failure) {
        std::cerr << "store_crash_writer: " << failure.what() << '\n';
        return 1;
    }
    return 0;
}
