// The sync engine against the development relay (tools/devserver): a real token, a real
// handshake and the relay's own answers to the wire messages.
#include "core/sync/RecordingEngine.h"

#include "core/storage/StoreManager.h"
#include "support/DevServer.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace folivar {
namespace {

using namespace std::chrono_literals;
using Relay = SyncRelayMessage;

// Members are built in declaration order: the directory first, then XDG_CONFIG_HOME pointing
// inside it, then the relay server, so the variable is already set when the server object is
// constructed.
class SyncEngineRelayTest : public ::testing::Test {
protected:
    std::shared_ptr<RecordingEngine> makeEngine() {
        return std::make_shared<RecordingEngine>(std::make_shared<StoreManager>(dir_.path()), boost::urls::url(server_.relayURL() + "/"), dir_.path(),
                                                 ReconnectClock{10ms, {}});
    }

    // Drives context_ in slices of up to 5ms until done() holds. The condition is tested before
    // the deadline, so one that already holds returns true without running a handler; false means
    // the limit passed first.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // An io_context that ran out of work stays stopped, and run_for would return at once
            // without running later handlers until restart().
            if (context_.stopped()) context_.restart();
            // Zero handlers can mean an immediate return, so the short sleep keeps the loop from
            // spinning.
            if (context_.run_for(5ms) == 0) std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    test::TempDir dir_;
    test::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
    test::DevServer server_;
    asio::io_context context_;
    test::LogCapture capture_;
};

TEST_F(SyncEngineRelayTest, SignedInEngineRunsAnExchangeForAnEmptyNamespace) {
    const auto token = server_.issueToken("ada@example.com");
    auto engine = makeEngine();
    // Credentials go in before connect(); the other test shows the handshake being declined
    // without them.
    engine->setAuth(token.token, token.userId);
    runSync(context_, engine->connect());
    ASSERT_TRUE(engine->getIsConnected());

    const std::string store = "_system:" + token.userId;
    runSync(context_, engine->sendMessage(SyncClientMessage{SyncClientMessage::SyncStartMessage{store, {}}}));
    // Waits for at least two, so an extra message arriving in the same slice cannot make the loop
    // miss its condition. On a timeout the captured log is printed.
    ASSERT_TRUE(runUntil([&] { return engine->messages.size() >= 2; })) << ::testing::PrintToString(capture_.lines());

    EXPECT_EQ(engine->messages[0], (Relay{Relay::SyncDiffMessage{"sync_diff", store, {}, {}}}));
    EXPECT_EQ(engine->messages[1], (Relay{Relay::SyncCompleteMessage{"sync_complete", store, {}}}));
    EXPECT_TRUE(engine->getIsConnected());
    for (const std::string& line : capture_.lines()) {
        EXPECT_EQ(line.find(token.token), std::string::npos) << line;
        EXPECT_EQ(line.find("Receive error"), std::string::npos) << line;
    }
    runSync(context_, engine->disconnect());
}

TEST_F(SyncEngineRelayTest, WithoutATokenTheRelayRefusesAndTheEngineBacksOff) {
    auto engine = makeEngine();
    runSync(context_, engine->connect());
    // The fragment stops before the delay, so the check does not depend on its length.
    ASSERT_TRUE(runUntil([&] { return capture_.containsFragment("[SyncEngine] Scheduling reconnect attempt 2 in "); }));
    EXPECT_TRUE(capture_.contains("[SyncEngine] Receive error: The WebSocket handshake was declined by the remote peer"));
    EXPECT_TRUE(engine->messages.empty());
    runSync(context_, engine->disconnect());
}

}  // namespace
}  // namespace folivar
