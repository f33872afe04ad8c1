#pragma once

// One device of an end-to-end sync test: its own namespace folder with its own StoreManager,
// BridgeHandler and SyncEngine, and its own device id (its own user-defaults file).

#include "core/bridge/BridgeHandler.h"
#include "core/storage/StoreManager.h"
#include "core/sync/SyncEngine.h"
#include "platform/Executor.h"
#include "support/DevServer.h"
#include "support/ScopedEnv.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace folivar::test {

// Runs `check` on the test's event loop (so background receive loops go on) until it gives
// true or `timeout` passes. Returns the last result.
inline bool eventually(const std::function<Task<bool>()>& check,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto loop = [](const std::function<Task<bool>()>& condition, std::chrono::milliseconds limit) -> Task<bool> {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (true) {
            const bool met = co_await condition();
            if (met) co_return true;
            if (std::chrono::steady_clock::now() > deadline) co_return false;
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(asio::use_awaitable);
        }
    };
    return runSync(loop(check, timeout));
}

// Lets the event loop run for a while (live messages that should not come get their chance).
inline void settle(std::chrono::milliseconds duration) {
    eventually([]() -> Task<bool> { co_return false; }, duration);
}

class Device {
public:
    // `folder` is the namespace folder (created when missing); the device's user defaults live
    // beside it, so every device has its own device id.
    Device(std::filesystem::path folder, std::string relayURL, std::optional<DevServer::Token> user)
        : folder_(std::move(folder)), relayURL_(std::move(relayURL)), user_(std::move(user)) {
        std::filesystem::create_directories(folder_ / "namespace");
        storeManager = std::make_shared<StoreManager>(folder_ / "namespace");
        bridge = BridgeHandler::create(storeManager, threadContext().get_executor());
        runSync(start());
        bridge->registerPushCallback(
            [this](boost::json::object message) -> Task<void> {
                pushes.push_back(std::move(message));
                co_return;
            },
            "test-view");
    }

    ~Device() {
        try {
            runSync(bridge->cleanup());
            storeManager->cleanup();
        } catch (...) {
        }
    }

    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    std::shared_ptr<SyncEngine> engine() const { return bridge->getSyncEngine(); }

    void connect() { runSync(engine()->connect()); }

    // A new engine in place of the current one (a disconnect is for good).
    void reconfigure() { runSync(configure()); }

    boost::json::value call(const std::string& type, boost::json::object payload) {
        return runSync(bridge->handle(type, boost::json::value(std::move(payload)), std::nullopt));
    }

    std::string createStore(const std::string& name) {
        return std::string(call("stores.create", {{"name", name}}).as_object().at("id").as_string());
    }

    // The stored value of the key as JSON text, or nothing.
    Task<std::optional<std::string>> valueText(std::string storeId, std::string key) {
        std::shared_ptr<Store> store = co_await storeManager->getStore(storeId);
        if (!store) co_return std::nullopt;
        std::optional<JSONValue> value = co_await store->get(key);
        if (!value) co_return std::nullopt;
        co_return boost::json::serialize(value->asAny());
    }

    bool waitForValue(const std::string& storeId, const std::string& key, const std::optional<std::string>& json,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return eventually(
            [&]() -> Task<bool> {
                co_return (co_await valueText(storeId, key)) == json;
            },
            timeout);
    }

    // The subscription updates pushed to this device's page so far.
    std::vector<boost::json::object> pushes;
    std::shared_ptr<StoreManager> storeManager;
    std::shared_ptr<BridgeHandler> bridge;

private:
    Task<void> start() {
        co_await storeManager->bootstrapSystemStore();
        co_await configure();
    }

    Task<void> configure() {
        // The engine takes its device id from the user defaults named at its creation.
        ScopedEnv config("XDG_CONFIG_HOME", (folder_ / "config").string());
        auto url = boost::urls::url(boost::urls::parse_uri(relayURL_).value());
        co_await bridge->configureSyncEngine(url);
        if (user_) engine()->setAuth(user_->token, user_->userId);
    }

    std::filesystem::path folder_;
    std::string relayURL_;
    std::optional<DevServer::Token> user_;
};

}  // namespace folivar::test
