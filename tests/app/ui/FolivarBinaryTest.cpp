#include "app/support/ChildProcess.h"
#include "app/support/X11Windows.h"
#include "support/BuildPaths.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace folivar {
namespace {

using namespace std::chrono_literals;

// The program as the desktop starts it, in folders of its own, on the test's display and bus.
class FolivarBinary : public ::testing::Test {
protected:
    std::unique_ptr<test::ChildProcess> launch(const std::string& name, const std::optional<std::string>& instance,
                                               const std::vector<std::string>& arguments = {},
                                               bool withSessionBus = true) {
        std::map<std::string, std::optional<std::string>> environment{
            {"XDG_DATA_HOME", (home_ / "data").string()},
            {"XDG_CONFIG_HOME", (home_ / "config").string()},
            {"FOLIVAR_INSTANCE", instance},
            {"FOLIVAR_ENV", std::nullopt}};
        // Without a bus there is no single-instance hand-over: every launch runs on its own.
        if (!withSessionBus) environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/bus";
        return std::make_unique<test::ChildProcess>(test::appBinary(), arguments, environment,
                                                    home_ / (name + ".log"));
    }

    // Waits until the program has loaded and shows exactly one window.
    static void expectRunningWithOneWindow(test::ChildProcess& program) {
        ASSERT_TRUE(program.waitForOutput("[App] Skipping sync - not logged in (running in offline mode)"))
            << program.output();
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (test::countWindowsOfProcess(program.pid()) != 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(test::countWindowsOfProcess(program.pid()), 1);
    }

    static void expectCleanExitOnClose(test::ChildProcess& program) {
        EXPECT_EQ(test::closeWindowsOfProcess(program.pid()), 1);
        EXPECT_EQ(program.waitForExit(15s), 0) << program.output();
    }

    // Waits for the program to log why it cannot start: the data folder, then `reason`. A message
    // window, not the main window: it is the only window, and closing it ends the program.
    void expectRefusedWithOneMessageWindow(test::ChildProcess& program, const std::string& reason) {
        const std::string refusal =
            "[App] Cannot start: The data folder " + (home_ / "data" / "Folivar").string() + " " + reason;
        ASSERT_TRUE(program.waitForOutput(refusal)) << program.output();
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (test::countWindowsOfProcess(program.pid()) != 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(test::countWindowsOfProcess(program.pid()), 1);
        EXPECT_EQ(program.output().find("[App] Skipping sync"), std::string::npos) << program.output();
        EXPECT_EQ(test::closeWindowsOfProcess(program.pid()), 1);
        EXPECT_TRUE(program.waitForExit(15s).has_value()) << program.output();
    }

    test::TempDir home_;
};

TEST_F(FolivarBinary, StartsInItsOwnFoldersAndExitsCleanlyWhenClosed) {
    auto program = launch("first", std::nullopt);
    expectRunningWithOneWindow(*program);
    EXPECT_TRUE(std::filesystem::exists(home_ / "data" / "Folivar" / "data" / "anonymous" / "platform.sqlite"));
    expectCleanExitOnClose(*program);
}

TEST_F(FolivarBinary, SecondLaunchHandsItsURLToTheRunningInstanceAnotherInstanceRunsBeside) {
    auto first = launch("first", std::nullopt);
    expectRunningWithOneWindow(*first);

    // The browser's callback starts the program again: that launch hands the URL over and ends.
    auto callback = launch("callback", std::nullopt, {"folivar://auth?token=x"});
    EXPECT_EQ(callback->waitForExit(15s), 0) << callback->output();
    EXPECT_EQ(callback->output().find("[App] "), std::string::npos) << callback->output();
    // The first instance's own handler took the URL: "x" is no token the auth server issued.
    EXPECT_TRUE(first->waitForOutput("[App] Login failed: ")) << first->output();
    EXPECT_EQ(test::countWindowsOfProcess(first->pid()), 1);

    // Another instance has an application id of its own, so it starts beside the first.
    auto other = launch("other", std::string("other"));
    expectRunningWithOneWindow(*other);
    EXPECT_TRUE(other->output().find(
                    "[App] Running as instance other (data: Folivar-other, keychain: one.qorvel.folivar-other)") !=
                std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(home_ / "data" / "Folivar-other" / "data" / "anonymous" / "platform.sqlite"));
    EXPECT_TRUE(first->isRunning());

    expectCleanExitOnClose(*other);
    expectCleanExitOnClose(*first);
}

TEST_F(FolivarBinary, ASecondProcessOnTheSameDataFolderShowsWhyItCannotStart) {
    auto first = launch("first", std::nullopt, {}, false);
    expectRunningWithOneWindow(*first);

    auto second = launch("second", std::nullopt, {}, false);
    expectRefusedWithOneMessageWindow(*second, "is already in use by another Folivar process");
    EXPECT_TRUE(first->isRunning());
    expectCleanExitOnClose(*first);
}

TEST_F(FolivarBinary, ADataFolderWhoseLockCannotBeTakenShowsWhyItCannotStart) {
    std::filesystem::create_directories(home_ / "data" / "Folivar" / ".lock");  // a folder where the lock file belongs
    auto program = launch("first", std::nullopt, {}, false);
    expectRefusedWithOneMessageWindow(*program, "cannot be locked: .lock cannot be opened (Is a directory)");
    EXPECT_FALSE(std::filesystem::exists(home_ / "data" / "Folivar" / "data"));
}

}  // namespace
}  // namespace folivar
