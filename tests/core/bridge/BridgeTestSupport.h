#pragma once

#include "core/bridge/BridgeHandler.h"
#include "core/storage/StoreManager.h"
#include "platform/Error.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace folivar::test {

namespace fs = std::filesystem;

// A JSON text value holding exactly these bytes.
inline boost::json::value str(const std::string& bytes) { return boost::json::string_view(bytes); }

// Parses request text the way the web host does, with the nesting limit of stored values.
inline boost::json::value json(std::string_view text) {
    boost::json::parse_options options;
    options.max_depth = JSONValue::kMaxDepth;
    return boost::json::parse(text, {}, options);
}

inline ViewConfiguration viewWith(const std::string& stores, const std::string& id = "VIEW-A") {
    ViewConfiguration view;
    view.id = id;
    view.appId = "app";
    view.name = "View " + id;
    view.stores = stores;
    return view;
}

// Every file under `root` with its size and contents' modification time, to show that a
// refused request changed nothing on disk.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // The index database's WAL files change size when read; only the data is compared.
        const auto name = entry.path().filename().string();
        if (name.ends_with("-wal") || name.ends_with("-shm")) continue;
        std::string state = entry.is_directory() ? "dir" : std::to_string(entry.file_size());
        state += "@" + std::to_string(entry.last_write_time().time_since_epoch().count());
        entries[fs::relative(entry.path(), root).string()] = state;
    }
    return entries;
}

// A namespace folder with its registry, its system store and a bridge handler whose
// subscription callback is already connected.
struct BridgeFixture : ::testing::Test {
    TempDir root;
    std::shared_ptr<StoreManager> manager = std::make_shared<StoreManager>(root.path());
    std::shared_ptr<BridgeHandler> handler;

    BridgeFixture() {
        runSync(manager->bootstrapSystemStore());
        handler = BridgeHandler::create(manager, threadContext().get_executor());
        drain();
    }

    static void drain() {
        auto& context = threadContext();
        context.restart();
        context.poll();
    }

    boost::json::value call(const std::string& type, const boost::json::value& payload,
                            const std::optional<ViewConfiguration>& view = std::nullopt) {
        return runSync(handler->handle(type, payload, view));
    }
    boost::json::value call(const std::string& type, const std::string& payloadText,
                            const std::optional<ViewConfiguration>& view = std::nullopt) {
        return call(type, json(payloadText), view);
    }
    boost::json::value call(const std::string& type, const char* payloadText,
                            const std::optional<ViewConfiguration>& view = std::nullopt) {
        return call(type, json(payloadText), view);
    }

    // The message a page would receive for a failed request; "<no error>" when it succeeded.
    std::string errorOf(const std::string& type, const boost::json::value& payload,
                        const std::optional<ViewConfiguration>& view = std::nullopt) {
        try {
            call(type, payload, view);
        } catch (const Error& error) {
            return error.message();
        }
        return "<no error>";
    }
    std::string errorOf(const std::string& type, const std::string& payloadText,
                        const std::optional<ViewConfiguration>& view = std::nullopt) {
        return errorOf(type, json(payloadText), view);
    }
    std::string errorOf(const std::string& type, const char* payloadText,
                        const std::optional<ViewConfiguration>& view = std::nullopt) {
        return errorOf(type, json(payloadText), view);
    }

    StoreMetadata create(const std::string& name, std::set<std::string> tags = {}) {
        return runSync(manager->createStore(name, std::move(tags), false));
    }
    std::shared_ptr<Store> store(const std::string& id) { return runSync(manager->getStore(id)); }
    std::optional<JSONValue> stored(const std::string& storeId, const std::string& key) {
        return runSync(store(storeId)->get(key));
    }
    void put(const std::string& storeId, const std::string& key, const JSONValue& value) {
        runSync(store(storeId)->set(key, value));
    }
};

// Push messages a page received, in order.
struct PageRecorder {
    std::shared_ptr<std::vector<boost::json::object>> messages = std::make_shared<std::vector<boost::json::object>>();

    BridgeHandler::PushCallback callback() const {
        auto target = messages;
        return [target](boost::json::object message) -> Task<void> {
            target->push_back(std::move(message));
            co_return;
        };
    }
    // The subscription ids of the received updates, in order.
    std::vector<std::string> subscriptionIds() const {
        std::vector<std::string> ids;
        for (const auto& message : *messages) ids.emplace_back(message.at("subscriptionId").as_string());
        return ids;
    }
};

}  // namespace folivar::test
