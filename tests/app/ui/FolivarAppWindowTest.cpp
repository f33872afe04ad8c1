#include "app/FolivarApp.h"
#include "app/MainWindow.h"
#include "app/support/UiTest.h"
#include "platform/WorkerPool.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <gtest/gtest.h>
#include <glibmm/main.h>

#include <atomic>
#include <chrono>

namespace folivar {
namespace {

// The real application object in this process: registered and activated as its run() would,
// with the test driving the main loop.
TEST(FolivarAppWindow, ShowsLoadingThenTheLoadedWindow) {
    test::TempDir home;
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    test::LogCapture lines;
    auto app = FolivarApp::create();
    ASSERT_TRUE(app->register_application());
    app->activate();

    MainWindow* window = app->window();
    ASSERT_NE(window, nullptr);
    int width = 0;
    int height = 0;
    window->get_default_size(width, height);
    EXPECT_EQ(width, 800);
    EXPECT_EQ(height, 600);
    // Start-up has not run a single step yet: the window shows its loading state.
    ASSERT_FALSE(app->appState()->isLoaded());
    EXPECT_NE(test::findVisibleWidget(*window, "Loading..."), nullptr);

    ASSERT_TRUE(test::runMainLoopUntil([&] { return app->appState()->isLoaded(); }));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return test::findVisibleWidget(*window, "content") != nullptr; }));
    EXPECT_EQ(test::findVisibleWidget(*window, "Loading..."), nullptr);
    EXPECT_TRUE(test::runMainLoopUntil([&] { return window->get_width() == 800 && window->get_height() == 600; }));
    test::saveScreenshot(*window, "FolivarAppWindow-loaded");

    // Closing the only window ends the application.
    window->close();
    EXPECT_TRUE(test::runMainLoopUntil([&] { return app->window() == nullptr; }));
    EXPECT_TRUE(lines.contains("[App] Session initialized for user: anonymous"));
}

// The program's own quit (run() returning after the last window closed) while an install's
// download is on the worker pool: the transfer gives up and the install's caller resumes on the
// core before the core goes, instead of resuming later into a freed executor.
TEST(FolivarAppWindow, QuitWhileAnInstallIsOnTheWorkerPool) {
    test::TempDir home;
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    // A server that takes the download's connection and never answers.
    asio::io_context context;
    asio::ip::tcp::acceptor silent(context, {asio::ip::make_address("127.0.0.1"), 0});
    silent.non_blocking(true);
    asio::ip::tcp::socket download(context);
    const std::string bundleText = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/notes.zip";
    auto bundle = boost::urls::parse_uri(bundleText);
    ASSERT_TRUE(bundle);

    auto app = FolivarApp::create();
    std::shared_ptr<AppInstaller> installer;
    std::atomic<bool> installEnded = false;
    std::atomic<bool> installFailed = false;
    std::chrono::steady_clock::time_point closedAt;
    auto startInstallThenQuit = [&] {
        if (!app->appState() || !app->appState()->isLoaded() || !app->window()) return true;
        if (!installer) {
            installer = app->appState()->appInstaller();
            auto install = installer->install("notes", boost::urls::url(*bundle), std::nullopt);
            asio::co_spawn(app->appState()->coreExecutor(), std::move(install),
                           [&](std::exception_ptr failure, AppManifest) {
                               installFailed = failure != nullptr;
                               installEnded = true;
                           });
            return true;
        }
        // Once the download is on the pool and connected, the user closes the only window.
        boost::system::error_code notYet;
        silent.accept(download, notYet);
        if (notYet) return true;
        closedAt = std::chrono::steady_clock::now();
        app->window()->close();
        return false;
    };
    Glib::signal_timeout().connect(startInstallThenQuit, 20);
    // A test that never gets that far must not hang in the main loop.
    auto giveUp = Glib::signal_timeout().connect_seconds(
        [&] {
            app->quit();
            return false;
        },
        60);

    EXPECT_EQ(app->run(0, nullptr), 0);
    giveUp.disconnect();
    auto quitTook = std::chrono::steady_clock::now() - closedAt;

    ASSERT_TRUE(installer) << "the application never loaded";
    EXPECT_TRUE(WorkerPool::waitUntilIdle(std::chrono::milliseconds(0))) << "a pool caller is still out";
    EXPECT_TRUE(installEnded);
    EXPECT_TRUE(installFailed);
    EXPECT_LT(quitTook, std::chrono::seconds(5)) << "the download held up the quit";
    EXPECT_FALSE(WorkerPool::isClosed()) << "the pool serves again after the application";
    EXPECT_FALSE(std::filesystem::exists(home / "data" / "Folivar" / "Apps" / "notes"));
}

}  // namespace
}  // namespace folivar
