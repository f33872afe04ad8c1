/*
 * Runs the engine's connection against a local WebSocket server: the URL and header it connects
 * with, the receive loop, the splitting of large messages, the reconnect back-off and the state
 * transitions. RecordingEngine replaces message handling with a list of events, so a test can see
 * which frames got through and in which order. The engine lives on context_, which makes progress
 * only while a test drives it through runSync() or runUntil(). Delays are counted in the seconds
 * of a ReconnectClock, which the tests shorten to milliseconds or less. Many checks read the
 * engine's log lines, among them the attempt numbers and delays of the back-off.
 */
#include "core/sync/RecordingEngine.h"

#include "core/storage/StoreManager.h"

#include "core/sync/SyncError.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TestWebSocketServer.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <thread>

namespace folivar {
namespace {

using namespace std::chrono_literals;

// The smallest valid frame for the receive loop. The store name comes back in the recorded events,
// so tests use it to tell frames apart. It is inserted without escaping and must contain no quote
// or backslash.
std::string liveDeletions(const std::string& store) {
    return R"({"type":"live_deletions","store":")" + store + R"(","deletions":[]})";
}

// Declaration order matters: config_ is initialised from dir_, so dir_ has to come first.
class SyncEngineConnectionTest : public ::testing::Test {
protected:
    std::shared_ptr<RecordingEngine> makeEngine(const std::string& relay, ReconnectClock clock = {}) {
        // Only an untouched clock is shortened, one without a jitter function and with a full
        // second. A first delay of 1 s then takes 10 ms. A test that wants real seconds must pass
        // a jitter function along with them, or its clock is shortened too.
        if (!clock.jitter && clock.secondLength == std::chrono::seconds(1)) clock.secondLength = 10ms;
        return std::make_shared<RecordingEngine>(std::make_shared<StoreManager>(dir_.path()), boost::urls::url(relay), dir_.path(), std::move(clock));
    }

    // Runs the engine's work until `done` holds; false when it does not within `limit`.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The condition is tested before the deadline, so one that already holds succeeds whatever
        // the limit is.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // The context stops when it has no work left, and run_for() would do nothing until it
            // is restarted.
            if (context_.stopped()) context_.restart();
            // With no work pending run_for() returns 0 straight away instead of waiting 5 ms. The
            // short sleep keeps the loop from spinning while the server side catches up.
            if (context_.run_for(5ms) == 0) std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // The condition never holds, so the context runs for the full duration. Tests use this to give
    // something unwanted, such as one more connection, the time to happen.
    void runFor(std::chrono::milliseconds duration) {
        runUntil([] { return false; }, duration);
    }

    std::size_t linesStartingWith(const std::string& prefix) const {
        std::size_t count = 0;
        for (const std::string& line : capture_.lines()) count += line.rfind(prefix, 0) == 0;
        return count;
    }

    // The delays of the "Scheduling reconnect attempt" lines, by attempt number.
    std::vector<std::pair<int, double>> scheduledDelays() const {
        // The pattern must match the whole line, with one digit after the point. The delays are in
        // the clock's seconds, not in real time: an attempt logged as 2.4s on a 20 ms clock waits
        // about 48 ms.
        static const std::regex pattern(R"(\[SyncEngine\] Scheduling reconnect attempt (\d+) in (\d+\.\d)s)");
        std::vector<std::pair<int, double>> delays;
        std::smatch match;
        for (const std::string& line : capture_.lines())
            if (std::regex_match(line, match, pattern)) delays.emplace_back(std::stoi(match[1]), std::stod(match[2]));
        return delays;
    }

    test::TempDir dir_;
    // Points the configuration folder into the test's own directory, so whatever is looked up
    // through this variable stays apart from the user's files.
    test::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
    asio::io_context context_;
    test::TestWebSocketServer server_;
    test::LogCapture capture_;
};

TEST_F(SyncEngineConnectionTest, ConnectionURLAndHeaderCarryTheCredentials) {
    struct Case {
        std::string relayPath;
        std::optional<std::string> token;
        std::string expectedQueryBeforeDevice;  // the relay's own items, kept in front
    };
    // The last token is made of characters with a meaning in a query string. It survives only if
    // each is percent-encoded, as a bare & would cut the token short and a bare % would be an
    // invalid escape.
    const Case cases[] = {
        {"/relay", std::nullopt, ""},
        {"/relay", "header.payload.signature", ""},
        {"/relay?region=eu&x=1", "t0k", "region=eu&x=1&"},
        {"/", "a+b/c=d&e f%", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relayPath + " " + c.token.value_or("(no token)"));
        // The server keeps the connections of earlier rounds, so this round's one gets the next
        // index.
        const std::size_t index = server_.connectionCount();
        auto engine = makeEngine(server_.url(c.relayPath));
        engine->setAuth(c.token, std::nullopt);
        runSync(context_, engine->connect());
        const std::string deviceId = runSync(context_, engine->getDeviceId());
        ASSERT_TRUE(runUntil([&] { return server_.connectionCount() > index && server_.connection(index).open; }));

        const auto connection = server_.connection(index);
        const auto target = boost::urls::parse_origin_form(connection.target).value();
        std::vector<std::pair<std::string, std::string>> items;
        // params() decodes the percent escapes, so the items can be compared with the raw token.
        for (const auto& param : target.params()) items.emplace_back(param.key, param.value);
        std::vector<std::pair<std::string, std::string>> expected;
        const auto relay = boost::urls::parse_origin_form(c.relayPath).value();
        for (const auto& param : relay.params()) expected.emplace_back(param.key, param.value);
        // The order is part of the check: the relay's own items, then deviceId, then the token if
        // there is one.
        expected.emplace_back("deviceId", deviceId);
        if (c.token) expected.emplace_back("token", *c.token);
        EXPECT_EQ(items, expected);
        EXPECT_EQ(std::string(target.path()), std::string(relay.path()));
        // This looks at the raw target, which decoding would hide. For the third case it has to
        // begin with /relay?region=eu&x=1&deviceId=, so the relay's items are neither re-encoded
        // nor moved.
        EXPECT_EQ(connection.target.rfind(relay.path() + "?" + c.expectedQueryBeforeDevice + "deviceId=", 0), 0u)
            << connection.target;

        if (c.token) {
            // A header value needs no percent-encoding, so the token appears here exactly as it
            // was set.
            EXPECT_EQ(connection.headers.at("authorization"), "Bearer " + *c.token);
        } else {
            EXPECT_FALSE(connection.headers.contains("authorization"));
        }
        EXPECT_TRUE(capture_.contains("[SyncEngine] Connected to " + server_.url(c.relayPath) + " (device: " + deviceId + ")"));
        if (c.token) {
            // The token is part of the URL connected to, so logging that URL would leak it. The
            // connect line therefore shows the relay URL without the added items, and no other
            // line may contain the token.
            for (const std::string& line : capture_.lines()) EXPECT_EQ(line.find(*c.token), std::string::npos) << line;
        }
        runSync(context_, engine->disconnect());
    }
}

TEST_F(SyncEngineConnectionTest, ConnectWhileConnectedDoesNothing) {
    auto engine = makeEngine(server_.url("/relay"));
    runSync(context_, engine->connect());
    ASSERT_TRUE(runUntil([&] { return server_.connectionCount() == 1 && server_.connection(0).open; }));
    const auto linesBefore = capture_.lines().size();

    runSync(context_, engine->connect());
    // A second socket would be opened after connect() returns, so the counts are compared after a
    // pause.
    runFor(100ms);
    EXPECT_EQ(server_.connectionCount(), 1u);
    EXPECT_EQ(capture_.lines().size(), linesBefore);
    EXPECT_TRUE(engine->getIsConnected());
}

TEST_F(SyncEngineConnectionTest, ARelayURLThatCannotCarryTheQueryFailsToConnect) {
    // The first has a scheme other than ws or wss; the other two have no host, and ws:relay shows
    // that the right scheme alone is not enough.
    for (const char* relay : {"http://127.0.0.1:1/relay", "mailto:relay@example.com", "ws:relay"}) {
        SCOPED_TRACE(relay);
        auto engine = makeEngine(relay);
        try {
            runSync(context_, engine->connect());
            // Records the failure without leaving the test, so the remaining URLs are still tried.
            ADD_FAILURE() << "connected";
        } catch (const SyncError& error) {
            EXPECT_EQ(error.kind(), SyncError::Kind::invalidURL);
            EXPECT_EQ(error.message(), "Invalid relay URL");
        }
        EXPECT_FALSE(engine->getIsConnected());
    }
    EXPECT_EQ(linesStartingWith("[SyncEngine] Connected to"), 0u);
}

TEST_F(SyncEngineConnectionTest, FramesAreHandledOneAtATimeInOrder) {
    auto engine = makeEngine(server_.url("/relay"));
    // Long enough for the next frames to arrive while the first is still being handled. If
    // handling overlapped, "start 2" would come before "end 1".
    engine->handlingTime = 50ms;
    runSync(context_, engine->connect());
    ASSERT_TRUE(runUntil([&] { return server_.connectionCount() == 1 && server_.connection(0).open; }));

    server_.sendText(0, liveDeletions("1"));
    server_.sendBinary(0, liveDeletions("2"));  // binary frames are read the same way
    server_.sendText(0, liveDeletions("3"));
    ASSERT_TRUE(runUntil([&] { return engine->events.size() == 6; }));
    EXPECT_EQ(engine->events, (std::vector<std::string>{"start 1", "end 1", "start 2", "end 2", "start 3", "end 3"}));
    EXPECT_TRUE(engine->getIsConnected());
    EXPECT_EQ(linesStartingWith("[SyncEngine] Receive error"), 0u);
}

TEST_F(SyncEngineConnectionTest, BadFramesEndTheConnectionAndTheEngineReconnects) {
    std::string garbage;
    // A fixed formula instead of random bytes, so a failure can be repeated. As 7919 is odd, each
    // run of 256 steps yields all 256 byte values, and such data is not valid UTF-8, which is why
    // it goes out as a binary frame.
    for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 7919 + 13) % 256));
    struct Case {
        std::string name;
        std::string bytes;
        bool binary = false;
        bool delivered = true;  // false: the socket refuses the frame before it counts as received
    };
    const std::vector<Case> cases = {
        {"not JSON", "hello relay"},
        {"truncated JSON", R"({"type":"live_deletions","store":)"},
        {"array", R"([{"type":"live_deletions","store":"S","deletions":[]}])"},
        {"string", R"("live_deletions")"},
        {"number", "42"},
        {"null", "null"},
        {"empty", ""},
        {"unknown type", R"({"type":"nope","store":"S"})"},
        {"type in other letter case", R"({"type":"Live_Deletions","store":"S","deletions":[]})"},
        {"missing member", R"({"type":"sync_diff","store":"S","clientNeeds":[]})"},
        {"member of the wrong type", R"({"type":"live_deletions","store":"S","deletions":"k"})"},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']')},
        {"larger than 16 MiB", std::string(20 * 1024 * 1024, 'x')},
        {"larger than the relay's maximum", std::string(SyncEngine::maxFrameBytes + 1, 'x'), false, false},
        {"binary garbage", garbage, true},
    };

    // With a second of 1 ms the first reconnect follows within about 1.3 ms, so walking through
    // all the cases stays quick.
    auto engine = makeEngine(server_.url("/relay"), ReconnectClock{1ms, {}});
    runSync(context_, engine->connect());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Each bad frame costs one connection, so case i runs on connection i and the count must
        // be exactly i + 1.
        ASSERT_TRUE(runUntil([&] { return server_.connectionCount() == i + 1 && server_.connection(i).open; }));
        if (cases[i].binary) {
            server_.sendBinary(i, cases[i].bytes);
        } else {
            server_.sendText(i, cases[i].bytes);
        }
        // Exactly one error per case; a second one would mean that the loop went on reading after
        // the failure.
        ASSERT_TRUE(runUntil([&] { return linesStartingWith("[SyncEngine] Receive error: ") == i + 1; }));
        // A bad frame still counts as a frame: the back-off starts again at attempt 1.
        if (cases[i].delivered) {
            // The case the socket refuses is left out, because a frame over the limit does not
            // start the count afresh.
            EXPECT_EQ(scheduledDelays().back().first, 1);
        }
        // A bad frame must fail before handling starts, so not even a "start" event may appear.
        EXPECT_TRUE(engine->events.empty());
    }
    // Still working: the next connection handles a good frame.
    const std::size_t last = cases.size();
    ASSERT_TRUE(runUntil([&] { return server_.connectionCount() == last + 1 && server_.connection(last).open; }));
    server_.sendText(last, liveDeletions("S"));
    ASSERT_TRUE(runUntil([&] { return engine->events.size() == 2; }));
    EXPECT_TRUE(engine->getIsConnected());
    EXPECT_EQ(linesStartingWith("[SyncEngine] Connection lost unexpectedly (was syncing 0 stores: [])"), cases.size());
    EXPECT_TRUE(capture_.contains("[SyncEngine] Receive error: Unknown type: nope"));
}

// A relay frame as large as `size`, still a valid message (members no record names are ignored).
std::string paddedLiveDeletions(const std::string& store, std::size_t size) {
    // The two bytes held back are the closing quote and brace. For store "big" the head is 65
    // bytes long, so a size of 100 gives 33 letters of padding and 65 + 33 + 2 = 100. The size
    // must be at least the head plus 2, or the unsigned subtraction wraps round.
    std::string frame = R"({"type":"live_deletions","store":")" + store + R"(","deletions":[],"padding":")";
    frame.append(size - frame.size() - 2, 'p');
    return frame + "\"}";
}

TEST_F(SyncEngineConnectionTest, FramesUpToTheRelaysMaximumAreReadAndLargerOnesDoNotResetTheBackOff) {
    auto engine = makeEngine(server_.url("/relay"), ReconnectClock{1ms, [] { return 0.0; }});
    runSync(context_, engine->connect());
    ASSERT_TRUE(runUntil([&] { return server_.connectionCount() == 1 && server_.connection(0).open; }));
    // The second size is the limit itself, so this also fixes that a frame of exactly
    // maxFrameBytes is still accepted.
    for (std::size_t size : {std::size_t{17} * 1024 * 1024, SyncEngine::maxFrameBytes}) {
        SCOPED_TRACE(size);
        const std::size_t before = engine->events.size();
        server_.sendText(0, paddedLiveDeletions("big", size));
        // Handling a frame records two events. The longer limit allows for the time it takes to
        // move and parse a frame of this size.
        ASSERT_TRUE(runUntil([&] { return engine->events.size() == before + 2; }, 30s));
    }
    EXPECT_EQ(linesStartingWith("[SyncEngine] Receive error"), 0u);

    // Every connection gets a good frame and then one the client cannot take: the relay would
    // send it again each time, so the back-off must go on growing rather than start afresh.
    const std::string tooLarge = paddedLiveDeletions("big", SyncEngine::maxFrameBytes + 1);
    for (std::size_t connection = 0; connection < 4; ++connection) {
        SCOPED_TRACE(connection);
        ASSERT_TRUE(runUntil([&] { return server_.connectionCount() == connection + 1 && server_.connection(connection).open; }, 30s));
        const std::size_t before = engine->events.size();
        server_.sendText(connection, liveDeletions("small"));
        // The good frame must be fully handled before the large one is sent; only then does the
        // test show that a good frame does not reset the count on a connection lost this way.
        ASSERT_TRUE(runUntil([&] { return engine->events.size() == before + 2; }));
        server_.sendText(connection, tooLarge);
        ASSERT_TRUE(runUntil([&] { return scheduledDelays().size() == connection + 1; }, 30s));
        // The expected attempts are 1, 2, 3 and 4. With a reset on any good frame, each would be
        // 1.
        EXPECT_EQ(scheduledDelays().back().first, static_cast<int>(connection) + 1);
    }
    EXPECT_EQ(linesStartingWith("[SyncEngine] Receive error: "), 4u);
    runSync(context_, engine->disconnect());
}

TEST_F(SyncEngineConnectionTest, LateAndUnmatchedSharingResponsesAreDroppedAndTheConnectionStays) {
    auto engine = makeEngine(server_.url("/relay"));  // a second lasts 10 ms: requests wait 300 ms
    runSync(context_, engine->connect());
    ASSERT_TRUE(runUntil([&] { return server_.connectionCount() == 1 && server_.connection(0).open; }));

    // Nobody answers: the request fails with its own message while the connection stays up.
    try {
        runSync(context_, engine->listRemoteStores());
        ADD_FAILURE() << "answered";
    } catch (const SyncError& error) {
        EXPECT_EQ(error.kind(), SyncError::Kind::sharingError);
        EXPECT_EQ(error.message(), "Request timed out");
    }
    // The timeout belongs to the one request; it must not be taken for a lost connection.
    EXPECT_TRUE(engine->getIsConnected());
    ASSERT_EQ(server_.connection(0).received.size(), 1u);
    // The id of the request that just timed out makes the first frame below a true late answer,
    // not merely one with an unknown id.
    const std::string requestId(
        boost::json::parse(server_.connection(0).received[0]).as_object().at("requestId").as_string());

    // Three kinds are mixed: the late answer, ids that nobody asked for, and ids that are missing
    // or not strings. The last frame also has a malformed body. All are to be dropped, not treated
    // as receive errors.
    const std::vector<std::string> unmatched = {
        R"({"type":"stores_list_response","requestId":")" + requestId + R"(","stores":[]})",
        R"({"type":"share_list_response","requestId":"NOBODY","permissions":[]})",
        R"({"type":"error","requestId":"NOBODY","message":"late"})",
        R"({"type":"error","message":"no request id"})",
        R"({"type":"share_invited","requestId":7})",
        R"({"type":"invite_accepted"})",
        R"({"type":"share_revoked","requestId":"NOBODY"})",
        R"({"type":"invites_list_response","requestId":"NOBODY","invites":"malformed"})",
    };
    for (const std::string& frame : unmatched) server_.sendText(0, frame);
    // Serves as a marker. Frames are handled in order, so once its two events are there, all the
    // frames sent before it have been dealt with.
    server_.sendText(0, liveDeletions("after"));
    ASSERT_TRUE(runUntil([&] { return engine->events.size() == 2; }));
    // Nothing but the marker was recorded, so no sharing response went to handleRelayMessage().
    EXPECT_EQ(engine->events, (std::vector<std::string>{"start after", "end after"}));
    for (const char* type : {"stores_list_response", "share_list_response", "error", "share_invited", "invite_accepted",
                             "share_revoked", "invites_list_response"}) {
        EXPECT_TRUE(capture_.contains(std::string("[SyncEngine] Dropped ") + type + " that answers no waiting request"))
            << type;
    }
    EXPECT_EQ(linesStartingWith("[SyncEngine] Receive error"), 0u);
    EXPECT_EQ(server_.connectionCount(), 1u);
    EXPECT_TRUE(engine->getIsConnected());
    runSync(context_, engine->disconnect());
}

TEST_F(SyncEngineConnectionTest, LargeChangesGoInFramesBelowTheLimitEachAWholeMessage) {
    using Changes = SyncClientMessage::ChangesMessage;
    auto engine = makeEngine(server_.url("/relay"));
    runSync(context_, engine->connect());
    ASSERT_TRUE(runUntil([&] { return server_.connectionCount() == 1 && server_.connection(0).open; }));

    struct Case {
        std::string name;
        std::vector<std::size_t> dataSizes;
        std::optional<std::vector<std::string>> deletions;
        std::size_t frames;
    };
    const std::size_t mib = 1024 * 1024;
    // Two changes of 3 MiB fit in one frame and a third does not, which makes two frames. A change
    // of 9 MiB is over the limit by itself; it cannot be divided, so it gets its own frame and the
    // small one follows in the next.
    const std::vector<Case> cases = {
        {"small stays one frame", {10, 20}, std::nullopt, 1},
        {"three of 3 MiB", {3 * mib, 3 * mib, 3 * mib}, std::nullopt, 2},
        {"deletions go with the last frame", {3 * mib, 3 * mib, 3 * mib}, std::vector<std::string>{"gone"}, 2},
        {"one change above the limit goes alone", {9 * mib, 10}, std::nullopt, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Changes message{"S", {}, c.deletions};
        // The quote in each id has to be escaped in the JSON, so the frames are tested with ids
        // whose encoded form is longer than the plain one.
        for (std::size_t i = 0; i < c.dataSizes.size(); ++i)
            message.changes.push_back({"doc\"" + std::to_string(i), std::string(c.dataSizes[i], 'A')});
        const std::size_t before = server_.connection(0).received.size();
        runSync(context_, engine->sendMessage(SyncClientMessage{message}));
        ASSERT_TRUE(runUntil([&] { return server_.connection(0).received.size() == before + c.frames; }));
        // Waits on after the expected number of frames, so that a surplus one would still be
        // noticed by the next check.
        runFor(50ms);
        const auto received = server_.connection(0).received;
        ASSERT_EQ(received.size(), before + c.frames);

        Changes joined{"S", {}, std::nullopt};
        for (std::size_t i = before; i < received.size(); ++i) {
            // Only the first frame may exceed the limit, and only in the case whose first change
            // is too big to fit in any frame.
            const bool alone = c.dataSizes[0] > SyncEngine::frameLimitBytes && i == before;
            if (!alone) {
                EXPECT_LT(received[i].size(), SyncEngine::frameLimitBytes);
            }
            // Each frame is decoded by itself, which fails if the message was cut at an arbitrary
            // byte instead of between changes.
            const auto part = std::get<Changes>(SyncClientMessage::decode(received[i]).message);
            EXPECT_EQ(part.store, "S");
            // Deletions belong in the last frame alone. They must not be repeated in each part,
            // nor be lost when the changes are split.
            EXPECT_EQ(part.deletions.has_value(), c.deletions.has_value() && i + 1 == received.size());
            if (part.deletions) joined.deletions = part.deletions;
            joined.changes.insert(joined.changes.end(), part.changes.begin(), part.changes.end());
        }
        // The parts joined in order must give back the message, so no change may be lost, doubled
        // or moved.
        EXPECT_TRUE(joined == message);
    }
    runSync(context_, engine->disconnect());
}

TEST_F(SyncEngineConnectionTest, BackOffDoublesUntilAFrameArrives) {
    server_.setRefuseUpgrades(true);
    auto engine = makeEngine(server_.url("/relay"), ReconnectClock{20ms, {}});
    runSync(context_, engine->connect());
    EXPECT_TRUE(engine->getIsConnected());  // the handshake fails later, in the receive loop

    ASSERT_TRUE(runUntil([&] { return scheduledDelays().size() == 3; }));
    // The third delay is at least 4 clock seconds, 80 ms here, so there is time to let upgrades
    // through before the fourth attempt.
    server_.setRefuseUpgrades(false);
    const auto delays = scheduledDelays();
    // The base doubles from 1 to 2 to 4, and the jitter adds up to 30 percent: 2 × 1.3 = 2.6 and 4
    // × 1.3 = 5.2.
    const std::pair<double, double> bounds[] = {{1.0, 1.3}, {2.0, 2.6}, {4.0, 5.2}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(delays[i].first, i + 1);
        EXPECT_GE(delays[i].second, bounds[i].first);
        EXPECT_LE(delays[i].second, bounds[i].second);
    }
    EXPECT_TRUE(capture_.containsFragment("[SyncEngine] Receive error: The WebSocket handshake was declined"));

    // The fourth connection is accepted and receives a frame; its loss starts the back-off anew.
    ASSERT_TRUE(runUntil([&] { return server_.connectionCount() == 4 && server_.connection(3).open; }));
    for (int i = 1; i < 4; ++i) {
        // Each attempt waited at least its delay (rounded down in the log line) on the scaled clock.
        EXPECT_GE(server_.connection(i).openedAt - server_.connection(i - 1).openedAt, (delays[i - 1].second - 0.05) * 20ms);
    }
    server_.sendText(3, liveDeletions("S"));
    // The frame has to be handled before the drop. Without it the loss would count as one more
    // failed attempt, and the number below would be 4.
    ASSERT_TRUE(runUntil([&] { return engine->events.size() == 2; }));
    server_.drop(3);
    ASSERT_TRUE(runUntil([&] { return scheduledDelays().size() == 4; }));
    EXPECT_EQ(scheduledDelays()[3].first, 1);
    EXPECT_GE(scheduledDelays()[3].second, 1.0);
    EXPECT_LE(scheduledDelays()[3].second, 1.3);
    runSync(context_, engine->disconnect());
}

TEST_F(SyncEngineConnectionTest, DelayIsCappedAtSixtySecondsBeforeJitter) {
    // A fixed jitter at either end of the range makes the delays exact, so the cap can be compared
    // as a number.
    for (double jitter : {0.0, 0.3}) {
        SCOPED_TRACE(jitter);
        test::TestWebSocketServer refusing;
        refusing.setRefuseUpgrades(true);
        // At 100 µs a second, the seven waits before the eighth line add up to 123 clock seconds,
        // or 12.3 ms without jitter.
        auto engine = makeEngine(refusing.url("/relay"), ReconnectClock{100us, [jitter] { return jitter; }});
        // The log capture is shared by both rounds, so the second has to skip the delays of the
        // first.
        const std::size_t before = scheduledDelays().size();
        runSync(context_, engine->connect());
        ASSERT_TRUE(runUntil([&] { return scheduledDelays().size() == before + 8; }));
        // An engine left running would go on adding delay lines and shift the positions the next
        // round reads.
        runSync(context_, engine->disconnect());
        // The seventh base would be 64 and is held at 60. The jitter is applied after the cap, so
        // the longest delay is 60 × 1.3 = 78 and not 60.
        const double bases[] = {1, 2, 4, 8, 16, 32, 60, 60};
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(scheduledDelays()[before + i].first, i + 1);
            // The log shows a single decimal place, hence a tolerance of about half a tenth.
            EXPECT_NEAR(scheduledDelays()[before + i].second, bases[i] * (1 + jitter), 0.051);
        }
    }
}

TEST_F(SyncEngineConnectionTest, AnUnreachableRelayIsALostConnection) {
    std::string url;
    {
        test::TestWebSocketServer gone;  // its port is free again afterwards
        url = gone.url("/relay");
    }
    // Real seconds: with the tests' short ones the first reconnect, which counts as connected
    // until its own refusal, can already run before the state is read (seen under ASan).
    auto engine = makeEngine(url, ReconnectClock{1s, [] { return 0.0; }});
    runSync(context_, engine->connect());
    // connect() returns before the socket is opened, so the refusal is not known yet. The receive
    // loop finds it once the context runs again.
    EXPECT_TRUE(engine->getIsConnected());
    ASSERT_TRUE(runUntil([&] { return scheduledDelays().size() == 1; }));
    EXPECT_TRUE(capture_.contains("[SyncEngine] Receive error: Connection refused"));
    EXPECT_FALSE(engine->getIsConnected());
    runSync(context_, engine->disconnect());
}

TEST_F(SyncEngineConnectionTest, DisconnectWhileAReconnectWaitsStopsForGood) {
    server_.setRefuseUpgrades(true);
    auto engine = makeEngine(server_.url("/relay"), ReconnectClock{100ms, {}});
    runSync(context_, engine->connect());
    ASSERT_TRUE(runUntil([&] { return scheduledDelays().size() == 1; }));
    // From here on a reconnect would succeed, so the unchanged connection count below can only
    // mean that none was tried.
    server_.setRefuseUpgrades(false);

    runSync(context_, engine->disconnect());
    EXPECT_TRUE(capture_.contains("[SyncEngine] Disconnected (intentional)"));
    runFor(400ms);  // well past the 100-130 ms the reconnect would have waited
    // The refused first connection is counted by the server too, so 1 means that nothing was
    // added.
    EXPECT_EQ(server_.connectionCount(), 1u);
    EXPECT_EQ(scheduledDelays().size(), 1u);
    EXPECT_FALSE(engine->getIsConnected());

    // A later connect works, but a loss is no longer reconnected.
    runSync(context_, engine->connect());
    ASSERT_TRUE(runUntil([&] { return server_.connectionCount() == 2 && server_.connection(1).open; }));
    server_.drop(1);
    // disconnect() turned automatic reconnecting off, and the later connect() did not turn it on
    // again. This loss is therefore logged and ends there.
    ASSERT_TRUE(runUntil([&] { return capture_.contains("[SyncEngine] Auto-reconnect disabled, not reconnecting"); }));
    runFor(300ms);
    EXPECT_EQ(server_.connectionCount(), 2u);
    EXPECT_EQ(scheduledDelays().size(), 1u);
}

TEST_F(SyncEngineConnectionTest, DisconnectWinsOverAConnectWaitingForTheDeviceId) {
    server_.setRefuseUpgrades(true);
    auto engine = makeEngine(server_.url("/relay"), ReconnectClock{100ms, {}});
    runSync(context_, engine->connect());
    ASSERT_TRUE(runUntil([&] { return scheduledDelays().size() == 1; }));
    server_.setRefuseUpgrades(false);

    // The reconnect reaches its device-id look-up and waits there while the engine disconnects.
    engine->holdDeviceId = true;
    ASSERT_TRUE(runUntil([&] { return engine->deviceIdLookUps == 2; }));
    runSync(context_, engine->disconnect());
    engine->holdDeviceId = false;
    // The held reconnect resumes now and must notice that a disconnect() came in between;
    // otherwise it would open a socket on a stopped engine.
    runFor(300ms);
    EXPECT_EQ(server_.connectionCount(), 1u);
    EXPECT_EQ(engine->state(), SyncEngine::State::stopped);
    EXPECT_EQ(linesStartingWith("[SyncEngine] Connected to "), 1u);

    // A connect() made after a disconnect() opens the one socket; the one made before it none.
    engine->holdDeviceId = true;
    // Spawned and not run to its end, because runSync() would wait for a connect() that cannot
    // finish while the look-up is held.
    asio::co_spawn(context_, engine->connect(), asio::detached);
    ASSERT_TRUE(runUntil([&] { return engine->deviceIdLookUps == 3; }));
    runSync(context_, engine->disconnect());
    asio::co_spawn(context_, engine->connect(), asio::detached);
    ASSERT_TRUE(runUntil([&] { return engine->deviceIdLookUps == 4; }));
    // Both waiting calls are released together. The first was overtaken by the disconnect() and
    // has to give up, the second has to connect. A check for whether the engine is stopped would
    // not tell them apart, as the second call has started it again.
    engine->holdDeviceId = false;
    ASSERT_TRUE(runUntil([&] { return server_.connectionCount() == 2 && server_.connection(1).open; }));
    runFor(300ms);
    EXPECT_EQ(server_.connectionCount(), 2u);
    EXPECT_EQ(engine->state(), SyncEngine::State::connected);
    // One line is from the connect() at the start and one from the last call; the two abandoned
    // attempts log none.
    EXPECT_EQ(linesStartingWith("[SyncEngine] Connected to "), 2u);
    runSync(context_, engine->disconnect());
}

TEST_F(SyncEngineConnectionTest, StateFollowsEachTransition) {
    using State = SyncEngine::State;
    server_.setRefuseUpgrades(true);
    auto engine = makeEngine(server_.url("/relay"), ReconnectClock{100ms, {}});
    EXPECT_EQ(engine->state(), State::idle);

    runSync(context_, engine->connect());
    EXPECT_EQ(engine->state(), State::connected);  // while the handshake still runs
    ASSERT_TRUE(runUntil([&] { return scheduledDelays().size() == 1; }));
    EXPECT_EQ(engine->state(), State::waitingToReconnect);
    // Switching reconnects off cancels the wait in progress. Switching them on again does not
    // revive it: the engine stays stopped until the next connect().
    engine->setAutoReconnect(false);
    EXPECT_EQ(engine->state(), State::stopped);
    engine->setAutoReconnect(true);
    EXPECT_EQ(engine->state(), State::stopped);

    server_.setRefuseUpgrades(false);
    runSync(context_, engine->connect());
    // The refused connection was number 1, so the new one has index 1 and the count is 2.
    ASSERT_TRUE(runUntil([&] { return server_.connectionCount() == 2 && server_.connection(1).open; }));
    EXPECT_EQ(engine->state(), State::connected);
    server_.drop(1);
    ASSERT_TRUE(runUntil([&] { return scheduledDelays().size() == 2; }));
    EXPECT_EQ(engine->state(), State::waitingToReconnect);
    ASSERT_TRUE(runUntil([&] { return engine->state() == State::connected; }));  // the reconnect

    runSync(context_, engine->disconnect());
    EXPECT_EQ(engine->state(), State::stopped);
}

TEST_F(SyncEngineConnectionTest, DisconnectClosesWithGoingAwayAndSilencesTheLoop) {
    auto engine = makeEngine(server_.url("/relay"));
    runSync(context_, engine->connect());
    ASSERT_TRUE(runUntil([&] { return server_.connectionCount() == 1 && server_.connection(0).open; }));
    runSync(context_, engine->sendMessage(SyncClientMessage{SyncClientMessage::SyncStartMessage{"S", {}}}));
    ASSERT_TRUE(runUntil([&] { return server_.connection(0).received.size() == 1; }));
    // The text is compared byte for byte, so the order of the members and the empty heads object
    // are part of the format sent to the relay.
    EXPECT_EQ(server_.connection(0).received[0], R"({"type":"sync_start","store":"S","heads":{}})");

    runSync(context_, engine->disconnect());
    EXPECT_FALSE(engine->getIsConnected());
    ASSERT_TRUE(runUntil([&] { return !server_.connection(0).open; }));
    // 1001 is the WebSocket code for "going away", which tells the server that the client left on
    // purpose and the connection did not just break.
    EXPECT_EQ(server_.connection(0).closeCode, std::optional<std::uint16_t>(1001));
    // Sending after disconnect() must throw, not drop the message, so the caller knows that it did
    // not go out.
    try {
        runSync(context_, engine->sendMessage(SyncClientMessage{SyncClientMessage::SyncStartMessage{"S", {}}}));
        ADD_FAILURE() << "sent after disconnect";
    } catch (const SyncError& error) {
        EXPECT_EQ(error.message(), "Not connected to relay");
    }

    // Connecting again right away: the old loop's failing receive must not touch the new connection.
    runSync(context_, engine->connect());
    runFor(300ms);
    EXPECT_TRUE(engine->getIsConnected());
    EXPECT_EQ(server_.connectionCount(), 2u);
    EXPECT_TRUE(server_.connection(1).open);
    // The old loop's receive fails when its socket closes. After an intentional disconnect this is
    // expected, so it is neither logged nor treated as a loss.
    EXPECT_EQ(linesStartingWith("[SyncEngine] Receive error"), 0u);
    EXPECT_EQ(linesStartingWith("[SyncEngine] Connection lost"), 0u);
    runSync(context_, engine->disconnect());
}

TEST_F(SyncEngineConnectionTest, CountsComeFromTheDirtyTracker) {
    // Written before the engine is made, so that the engine finds it as its saved state. S has 2 +
    // 1 = 3 entries, T has 1 and U has none, which gives 4 in total. No connection is needed to
    // read the counts.
    std::ofstream(dir_ / "dirty-tracker.json")
        << R"({"dirtyDocs": {"S": ["a", "b"], "T": ["c"]}, "pendingDeletions": {"S": ["d"], "U": []}})";
    auto engine = makeEngine(server_.url("/relay"));
    EXPECT_EQ(runSync(context_, engine->getDirtyCount("S")), 3u);
    EXPECT_EQ(runSync(context_, engine->getDirtyCount("U")), 0u);
    EXPECT_EQ(runSync(context_, engine->getDirtyCount("none")), 0u);
    EXPECT_EQ(runSync(context_, engine->getPendingChangesCount()), 4u);
    EXPECT_TRUE(runSync(context_, engine->hasPendingChanges()));
}

}  // namespace
}  // namespace folivar
