/*
 * Gives a test an isolated environment and starts app states inside it. The constructor redirects
 * the environment to temporary folders before it builds the log capture and the main actor, and
 * the destructor takes those two down first. startLoaded notes how many log lines exist before a
 * start, and waitForStartUpUpdateCheck searches from that index.
 */
#include "app/support/AppStateFixture.h"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace folivar::test {

AppStateFixture::AppStateFixture() {
    std::filesystem::create_directories(temp_ / "data");
    std::filesystem::create_directories(temp_ / "config");
    dataHomeEnv_.emplace("XDG_DATA_HOME", (temp_ / "data").string());
    configHomeEnv_.emplace("XDG_CONFIG_HOME", (temp_ / "config").string());
    instanceEnv_.emplace("FOLIVAR_INSTANCE", std::nullopt);
    serverEnv_.emplace("FOLIVAR_ENV", std::nullopt);
    // getenv returns null for an unset variable, so that is tested before a string is built from
    // it. Only the exact value "session" leaves the bus address as it is.
    const char* keyring = std::getenv("FOLIVAR_TEST_KEYRING");
    if (keyring == nullptr || std::string(keyring) != "session") {
        busEnv_.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/folivar-test-bus");
    }
    log_ = std::make_unique<LogCapture>();
    main_ = std::make_unique<TestMainActor>();
}

AppStateFixture::~AppStateFixture() {
    // The main actor (and with it the core thread) goes before the environment comes back.
    main_.reset();
    log_.reset();
}

void AppStateFixture::installApp(const std::filesystem::path& root, const std::string& id, const std::string& version) {
    auto folder = root / "Apps" / id;
    std::filesystem::create_directories(folder);
    // The id and version go in without JSON escaping, so they must hold no quotes or backslashes.
    // The unnamed stream closes at the end of its statement, which completes the file.
    std::ofstream(folder / "manifest.json") << R"({"id": ")" << id << R"(", "name": ")" << id << R"(", "version": ")"
                                             << version << R"(", "entry": "index.html"})";
    std::ofstream(folder / "index.html") << "<h1>" << id << "</h1>";
}

ServerConfiguration AppStateFixture::unreachableServers() {
    return ServerConfiguration{boost::urls::url(boost::urls::parse_uri("ws://127.0.0.1:1").value()),
                               boost::urls::url(boost::urls::parse_uri("http://127.0.0.1:1").value())};
}

std::shared_ptr<AppState> AppStateFixture::startLoaded(AppState::Settings settings) {
    // A closed loopback port: the update check fails at once instead of going to the network.
    if (settings.registryURL.empty()) settings.registryURL = "http://127.0.0.1:9/index.json";
    // Before the first start the list is empty, so all_of is true at once.
    main_->runUntil([&] {
        return std::all_of(started_.begin(), started_.end(), [](const auto& state) { return state.expired(); });
    });
    // Taken before the state exists, so no start-up line is missed: with 12 lines captured, the
    // later search begins at index 12.
    startUpFirstLine_ = log_->lines().size();
    auto state = AppState::create(main_->executor(), main_->coreExecutor(), std::move(settings));
    // Held weakly: a shared pointer here would keep the state alive, and the wait above could not
    // succeed.
    started_.push_back(state);
    EXPECT_TRUE(main_->runUntil([&] { return state->isLoaded(); })) << "the state did not load";
    return state;
}

void AppStateFixture::waitForStartUpUpdateCheck() {
    // Only lines written since the last start count: a test may start several states in turn.
    main().runUntil([&] {
        const std::vector<std::string> lines = log().lines();
        return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(startUpFirstLine_, lines.size())),
                           lines.end(), [](const std::string& line) {
                               return line.starts_with("[App] Failed to check for app updates");
                           });
    });
}

std::vector<std::string> linesStartingWith(const LogCapture& log, const std::string& prefix, std::size_t limit) {
    std::vector<std::string> result;
    for (const std::string& line : log.lines()) {
        // Tested before adding, so a limit of 0 gives an empty result.
        if (result.size() >= limit) break;
        if (line.starts_with(prefix)) result.push_back(line);
    }
    return result;
}

int countLinesStartingWith(const LogCapture& log, const std::string& prefix) {
    return static_cast<int>(linesStartingWith(log, prefix).size());
}

}  // namespace folivar::test
