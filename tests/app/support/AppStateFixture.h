#pragma once

#include "app/AppState.h"
#include "app/support/TestMainActor.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

namespace folivar::test {

// A home for one AppState: temporary XDG folders, FOLIVAR_INSTANCE unset, FOLIVAR_ENV unset,
// a session bus address leading nowhere (so no test reaches the user's keyring), log capture
// and the test main actor. Tests that need a keyring run under with-keyring.sh, which sets
// FOLIVAR_TEST_KEYRING=session; the fixture then keeps the private bus.
class AppStateFixture {
public:
    AppStateFixture();
    ~AppStateFixture();

    // <XDG_DATA_HOME>/Folivar, where an AppState without instance keeps its data.
    std::filesystem::path defaultRoot() const { return dataHome() / "Folivar"; }
    std::filesystem::path dataHome() const { return temp_ / "data"; }

    // Writes <root>/Apps/<id>/ with a manifest and an entry page.
    static void installApp(const std::filesystem::path& root, const std::string& id,
                           const std::string& version = "1.0.0");

    // A relay and an auth server on a closed loopback port: every connection is refused.
    static ServerConfiguration unreachableServers();

    // Creates the state and runs the main actor until it is loaded (fails the test otherwise).
    // Without a registry URL in `settings` the registry is a closed loopback port. A state this
    // fixture started before, and that the test has let go, is first given the main actor's
    // time to end its tasks: until it is gone it holds the data folder.
    std::shared_ptr<AppState> startLoaded(AppState::Settings settings = {});

    // Start-up's update check against the closed registry port writes its failure line late
    // under load; a test that counts log lines waits for the last start's line first.
    void waitForStartUpUpdateCheck();

    TestMainActor& main() { return *main_; }
    LogCapture& log() { return *log_; }

private:
    TempDir temp_;
    std::optional<ScopedEnv> dataHomeEnv_;
    std::optional<ScopedEnv> configHomeEnv_;
    std::optional<ScopedEnv> instanceEnv_;
    std::optional<ScopedEnv> serverEnv_;
    std::optional<ScopedEnv> busEnv_;
    std::vector<std::weak_ptr<AppState>> started_;
    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<TestMainActor> main_;
    std::size_t startUpFirstLine_ = 0;
};

// The captured lines that begin with `prefix`, at most `limit` of them, in order.
std::vector<std::string> linesStartingWith(const LogCapture& log, const std::string& prefix,
                                           std::size_t limit = SIZE_MAX);
int countLinesStartingWith(const LogCapture& log, const std::string& prefix);

}  // namespace folivar::test
