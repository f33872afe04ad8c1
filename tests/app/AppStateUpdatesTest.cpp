/*
 * The update check is tested against registries on the local machine: one that answers with an
 * index, one that answers with an error, and one that never answers. A start triggers the check by
 * itself after loading, so the registry must be ready before the state is created, and tests wait
 * for the check's result separately from loading. Results are observed through the list of
 * available updates, its change signal and the log.
 */
#include "app/support/AppStateFixture.h"
#include "platform/Log.h"
#include "support/TestHttpServer.h"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

namespace folivar {
namespace {

class AppStateUpdates : public ::testing::Test, public test::AppStateFixture {
protected:
    // Builds an index with the single app "notes" and a single version. The version goes in twice,
    // as latestVersion and as the entry in versions, so the latest one can always be looked up.
    // Both arguments are inserted unescaped and must not contain quotes or backslashes.
    static std::string indexWith(const std::string& latestVersion, const std::string& url) {
        return R"({"version": 1, "apps": [{"id": "notes", "name": "Notes", "description": "", "author": "",
                   "latestVersion": ")" +
               latestVersion + R"(", "versions": [{"version": ")" + latestVersion + R"(", "url": ")" + url +
               R"(", "size": 10}]}]})";
    }

    AppState::Settings registryAt(const std::string& url) {
        AppState::Settings settings;
        settings.registryURL = url;
        return settings;
    }

    // Belongs to the fixture, so it outlives the state, which is a local of the test body, and
    // stays reachable for as long as a check can run.
    test::TestHttpServer registry_;
};

TEST_F(AppStateUpdates, NewerRegistryVersionBecomesAnAvailableUpdate) {
    installApp(defaultRoot(), "notes", "1.0.0");
    registry_.serve("/index.json", indexWith("2.0.0", registry_.url("/notes.zip")));
    auto state = startLoaded(registryAt(registry_.url("/index.json")));

    // Loading does not wait for the check, so the list may still be empty when startLoaded
    // returns.
    ASSERT_TRUE(main().runUntil([&] { return !state->availableUpdates().empty(); }));
    ASSERT_EQ(state->availableUpdates().size(), 1u);
    EXPECT_EQ(state->availableUpdates()[0].appId, "notes");
    EXPECT_EQ(state->availableUpdates()[0].installedVersion, "1.0.0");
    EXPECT_EQ(state->availableUpdates()[0].latestVersion, "2.0.0");
    EXPECT_TRUE(log().contains("[App] 1 app update(s) available"));

    // After the app is updated on disk a rescan finds nothing newer: the list empties, no line.
    installApp(defaultRoot(), "notes", "2.0.0");
    // Leaves out the start's own lines, so the count of 1 below can only be the rescan line.
    test::LogCapture lines;
    main().run(state->rescanApps());
    EXPECT_TRUE(lines.contains("[App] Rescanned apps: 1 apps"));
    EXPECT_TRUE(state->availableUpdates().empty());
    EXPECT_EQ(test::countLinesStartingWith(lines, "[App] "), 1);
}

TEST_F(AppStateUpdates, FailingCheckKeepsThePreviousUpdates) {
    installApp(defaultRoot(), "notes", "1.0.0");
    registry_.serve("/index.json", "unavailable", 503);
    auto state = startLoaded(registryAt(registry_.url("/index.json")));
    // The start's own check has to end first; otherwise it could still be running when the list is
    // set by hand below.
    ASSERT_TRUE(main().runUntil([&] { return log().containsFragment("[App] Failed to check for app updates"); }));
    EXPECT_TRUE(log().contains("[App] Failed to check for app updates: Failed to fetch app registry: HTTP 503"));

    // Version 1.5.0 comes from no registry, so finding it afterwards proves that the failed check
    // left the list alone.
    AppUpdate kept{"notes", "Notes", "1.0.0", "1.5.0", boost::urls::url("http://127.0.0.1/n.zip"), std::nullopt};
    state->setAvailableUpdates({kept});
    int signals = 0;
    // Connected after the list was set, so that change is not counted and any signal would come
    // from the check.
    state->availableUpdatesChanged().connect([&] { ++signals; });
    main().run(state->checkForAppUpdates());

    ASSERT_EQ(state->availableUpdates().size(), 1u);
    EXPECT_EQ(state->availableUpdates()[0], kept);
    EXPECT_EQ(signals, 0);
}

// The window is usable before the network is: a registry that accepts the connection and never
// answers does not hold up isLoaded, and the update check starts only after it.
TEST_F(AppStateUpdates, LoadedBeforeTheUpdateCheckAnswers) {
    installApp(defaultRoot(), "notes", "1.0.0");
    // Listening without ever accepting: the kernel completes the connection, nobody answers.
    asio::io_context context;
    // Port 0 lets the system pick a free port, which is read back for the address below.
    asio::ip::tcp::acceptor silent(context, {asio::ip::make_address("127.0.0.1"), 0});
    std::string url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/index.json";

    // startLoaded would return only once loading is over, too late to connect to the signal that
    // reports it.
    auto state = AppState::create(main().executor(), main().coreExecutor(), registryAt(url));
    // Writes a marker into the same log as the application's lines, so the moment of loading can
    // be ordered against them.
    state->isLoadedChanged().connect([] { folivar::log("Test", "isLoaded"); });
    ASSERT_TRUE(main().runUntil([&] { return state->isLoaded(); }, std::chrono::seconds(5)));
    // Gives the check time to start and hang. A request that ended early would leave a line and
    // break the zero counts below.
    main().runFor(std::chrono::milliseconds(300));

    EXPECT_TRUE(state->isLoaded());
    EXPECT_EQ(test::countLinesStartingWith(log(), "[App] Failed to check for app updates"), 0);
    EXPECT_EQ(test::countLinesStartingWith(log(), "[AppRegistry]"), 0);
    auto lines = log().lines();
    auto loaded = std::find(lines.begin(), lines.end(), "[Test] isLoaded");
    auto offline = std::find(lines.begin(), lines.end(), "[App] Skipping sync - not logged in (running in offline mode)");
    ASSERT_NE(loaded, lines.end());
    // Both iterators point into one copy of the log, so the smaller one is the earlier line: the
    // marker comes before the step that follows loading.
    EXPECT_LT(loaded, offline);

    // Closing the listener ends the hanging request, so the check finishes before the test does.
    silent.close();
    EXPECT_TRUE(main().runUntil([&] { return log().containsFragment("[App] Failed to check for app updates"); },
                                std::chrono::seconds(20)));
}

}  // namespace
}  // namespace folivar
