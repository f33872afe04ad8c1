#include "app/FolivarApp.h"
#include "app/MainWindow.h"
#include "app/support/UiTest.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace folivar
