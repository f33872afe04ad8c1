#pragma once

#include "app/AppState.h"

#include <gtkmm/applicationwindow.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/stack.h>

#include <memory>

namespace folivar {

// The program's one window. Shows "Loading..." until the application state is loaded, then
// its content (for now an empty page named "content").
class MainWindow : public Gtk::ApplicationWindow {
public:
    explicit MainWindow(std::shared_ptr<AppState> appState);

private:
    void showLoadedState();

    std::shared_ptr<AppState> appState_;
    Gtk::Stack stack_;
    Gtk::Label loadingLabel_;
    Gtk::Box content_;
};

}  // namespace folivar
