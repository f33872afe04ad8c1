// Writes values to several stores of one namespace, one after another, until it is killed.
// After each write has returned it prints "<storeId> <key> <n>" on standard output, so the
// test that kills it knows which writes must survive. Every tenth round it also renames each
// store, so a kill can land in a metadata.json write as well.
//
// Usage: store_crash_writer <namespace folder> <round> <store id>...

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
            auto opening = manager->getStore(storeId);
            auto store = co_await std::move(opening);
            if (!store) throw std::runtime_error("store does not open: " + storeId);
            const auto key = "r" + round + "/key-" + std::to_string(n);
            folivar::JSONValue value(folivar::JSONObject{{"n", n}, {"padding", padding}});
            auto writing = store->set(key, std::move(value));
            co_await std::move(writing);
            std::cout << storeId << ' ' << key << ' ' << n << std::endl;  // endl: flushed per write
            if (n % 10 == 9) {
                auto renaming = manager->updateStoreName(storeId, "name-" + std::to_string(n));
                co_await std::move(renaming);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: store_crash_writer <namespace folder> <round> <store id>...\n";
        return 2;
    }
    folivar::Log::setSink([](const std::string&) {});  // standard output carries the reports only
    try {
        auto manager = std::make_shared<folivar::StoreManager>(argv[1]);
        folivar::runSync(writeUntilKilled(manager, argv[2], std::vector<std::string>(argv + 3, argv + argc)));
    } catch (const std::exception& failure) {
        std::cerr << "store_crash_writer: " << failure.what() << '\n';
        return 1;
    }
    return 0;
}
