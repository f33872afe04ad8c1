// Sync of one store of 1,000 keys through the development relay: device A uploads it (written
// offline, then connected), and a fresh device B of the same user downloads it. Reports the
// time until the relay confirmed all of A's keys, the time until B holds every key, and the
// frames each device sent and received (counted from the engine's log lines).
#include "core/storage/StoreManager.h"
#include "core/sync/SyncEngine.h"
#include "support/DevServer.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

#include <benchmark/benchmark.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>

#include <chrono>
#include <functional>
#include <regex>

namespace folivar {
namespace {

constexpr int keyCount = 1000;

struct Frames {
    std::size_t sent = 0;
    std::size_t received = 0;
};

// Frames of one exchange seen from the client, read from the engine's log lines.
Frames countFrames(const std::vector<std::string>& lines) {
    static const std::regex relayNeeds(R"(relayNeeds: (\d+))");
    Frames frames;
    for (const std::string& line : lines) {
        if (!line.starts_with("[SyncEngine] ")) continue;
        std::smatch match;
        if (line.find("Started sync for store") != std::string::npos) frames.sent++;
        if (line.find("Pushed ") != std::string::npos || line.find("] Sent ") != std::string::npos) frames.sent++;
        if (line.find("Received diff") != std::string::npos) {
            frames.received++;
            if (std::regex_search(line, match, relayNeeds) && match[1] != "0") frames.sent++;  // the answer
        }
        if (line.find(" changes for store") != std::string::npos && line.find("Received") != std::string::npos)
            frames.received++;
        if (line.find("Sync complete for store") != std::string::npos) frames.received++;
    }
    return frames;
}

void waitUntil(const std::function<Task<bool>()>& check) {
    auto loop = [](const std::function<Task<bool>()>& condition) -> Task<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (true) {
            const bool converged = co_await condition();
            if (converged) break;
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no convergence");
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
        }
    };
    runSync(loop(check));
}

std::shared_ptr<SyncEngine> makeEngine(const std::shared_ptr<StoreManager>& manager, const std::filesystem::path& folder,
                                       const test::DevServer& server, const test::DevServer::Token& user) {
    test::ScopedEnv config("XDG_CONFIG_HOME", (folder / "config").string());
    auto engine = std::make_shared<SyncEngine>(manager, boost::urls::url(boost::urls::parse_uri(server.relayURL()).value()),
                                               folder);
    engine->setAuth(user.token, user.userId);
    return engine;
}

void BM_SyncThousandKeys(benchmark::State& state) {
    for (auto _ : state) {
        test::TempDir folder;
        test::DevServer server;
        const auto user = server.issueToken("bench@example.com");
        std::filesystem::create_directories(folder / "a");
        std::filesystem::create_directories(folder / "b");

        auto managerA = std::make_shared<StoreManager>(folder / "a");
        runSync(managerA->bootstrapSystemStore());
        const std::string storeId = runSync(managerA->createStore("Bench", {}, false)).id;
        auto storeA = runSync(managerA->getStore(storeId));
        auto engineA = makeEngine(managerA, folder / "a", server, user);
        std::vector<std::string> keys;
        for (int i = 0; i < keyCount; ++i) {
            keys.push_back("item:" + std::to_string(i));
            runSync(storeA->set(keys.back(), JSONValue::decode(R"({"title":"item )" + std::to_string(i) + R"(","done":false})")));
        }
        runSync(engineA->pushChanges(storeId, keys));  // offline: recorded only

        std::optional<test::LogCapture> logsA(std::in_place);
        auto start = std::chrono::steady_clock::now();
        runSync(engineA->connect());
        waitUntil([&]() -> Task<bool> { co_return (co_await engineA->getDirtyCount(storeId)) == 0; });
        const double uploadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const Frames upload = countFrames(logsA->lines());
        logsA.reset();

        auto managerB = std::make_shared<StoreManager>(folder / "b");
        runSync(managerB->bootstrapSystemStore());
        runSync(managerB->createRemoteStore(storeId, "owner"));
        auto storeB = runSync(managerB->getStore(storeId));
        auto engineB = makeEngine(managerB, folder / "b", server, user);
        test::LogCapture logsB;
        start = std::chrono::steady_clock::now();
        runSync(engineB->connect());
        waitUntil([&]() -> Task<bool> { co_return storeB->countItems() == keyCount; });
        const double downloadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const Frames download = countFrames(logsB.lines());

        state.counters["upload_s"] = uploadSeconds;
        state.counters["upload_frames_sent"] = static_cast<double>(upload.sent);
        state.counters["upload_frames_received"] = static_cast<double>(upload.received);
        state.counters["download_s"] = downloadSeconds;
        state.counters["download_frames_sent"] = static_cast<double>(download.sent);
        state.counters["download_frames_received"] = static_cast<double>(download.received);
        runSync(engineA->disconnect());
        runSync(engineB->disconnect());
        managerA->cleanup();
        managerB->cleanup();
    }
}
BENCHMARK(BM_SyncThousandKeys)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace folivar

BENCHMARK_MAIN();
