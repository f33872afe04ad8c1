#pragma once

#include "app/AppState.h"
#include "app/MainWindow.h"
#include "app/support/AppStateFixture.h"

#include <memory>
#include <string>

namespace folivar::test {

// The real main window on GTK's main loop over an AppState in temporary folders, shown on the
// test's display once start-up has loaded it.
class SettingsWindow : public AppStateFixture {
public:
    explicit SettingsWindow(AppState::Settings settings = {});
    ~SettingsWindow();

    // Clicks the sidebar's Settings row and waits until the page is drawn.
    void openSettings();
    // The first drawn widget with this text or name in any window of the process, or null.
    static Gtk::Widget* findOnScreen(const std::string& text);
    // Waits until a widget with this text or name is drawn in any window; null after 10 s.
    static Gtk::Widget* waitFor(const std::string& text);
    // Runs the main loop until `condition` holds (10 s at most).
    static bool waitUntil(const std::function<bool()>& condition);

    std::shared_ptr<AppState> state;
    MainWindow* window = nullptr;
};

}  // namespace folivar::test
