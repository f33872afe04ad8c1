#include "SettingsWindow.h"

#include "app/MainExecutor.h"
#include "app/support/UiTest.h"

#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/init.h>
#include <gtkmm/window.h>

namespace folivar::test {

SettingsWindow::SettingsWindow(AppState::Settings settings) {
    initGtk();
    // Without a Gtk::Application in the process, gtkmm's wrappers are registered here.
    Gtk::init_gtkmm_internals();
    if (settings.registryURL.empty()) settings.registryURL = "http://127.0.0.1:9/index.json";
    state = AppState::create(MainExecutor(), main().coreExecutor(), std::move(settings));
    EXPECT_TRUE(runMainLoopUntil([&] { return state->isLoaded(); }, std::chrono::seconds(20)));
    window = new MainWindow(state);
    window->present();
    EXPECT_TRUE(runMainLoopUntil([&] { return findVisibleWidget(*window, "content") != nullptr; }));
}

SettingsWindow::~SettingsWindow() {
    window->destroy();
    delete window;
    // Lets the tasks the window started finish before the state and the core go.
    runMainLoopFor(std::chrono::milliseconds(200));
    state.reset();
    // What the core posts back while the session closes still runs before the core goes.
    runMainLoopFor(std::chrono::milliseconds(300));
}

void SettingsWindow::openSettings() {
    Gtk::Widget* row = findVisibleWidget(*window, "Settings");
    ASSERT_NE(row, nullptr);
    while (row && !dynamic_cast<Gtk::Button*>(row)) row = row->get_parent();
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(activate(*row));
    ASSERT_NE(waitFor("settings-page"), nullptr);
}

Gtk::Widget* SettingsWindow::findOnScreen(const std::string& text) { return test::findOnScreen(text); }

Gtk::Widget* SettingsWindow::waitFor(const std::string& text) {
    Gtk::Widget* found = nullptr;
    runMainLoopUntil([&] { return (found = findOnScreen(text)) != nullptr; });
    return found;
}

bool SettingsWindow::waitUntil(const std::function<bool()>& condition) { return runMainLoopUntil(condition); }

}  // namespace folivar::test
