#pragma once

#include "core/sync/SyncEngine.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

namespace folivar {

// An engine whose message handling is recorded (and can be made to take a while), so the
// receive loop can be watched without the store exchange behind it.
class RecordingEngine : public SyncEngine {
public:
    using SyncEngine::SyncEngine;

    std::vector<std::string> events;  // "start <store>", "end <store>"
    std::vector<SyncRelayMessage> messages;
    std::chrono::milliseconds handlingTime{0};

    // While true, connect() waits in its device-id look-up; deviceIdLookUps counts the connect()
    // calls that reached it.
    bool holdDeviceId = false;
    std::size_t deviceIdLookUps = 0;

    Task<void> sendMessage(SyncClientMessage message) { co_await send(message); }

protected:
    Task<std::string> connectionDeviceId() override {
        ++deviceIdLookUps;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (holdDeviceId) {
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return co_await SyncEngine::connectionDeviceId();
    }

    Task<void> handleRelayMessage(SyncRelayMessage message) override {
        const std::string store = std::visit([](const auto& m) { return m.store; }, message.message);
        events.push_back("start " + store);
        messages.push_back(message);
        if (handlingTime.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, handlingTime);
            co_await timer.async_wait(asio::use_awaitable);
        }
        events.push_back("end " + store);
    }
};

}  // namespace folivar
