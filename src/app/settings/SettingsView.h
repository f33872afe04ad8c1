#pragma once

#include "app/AppState.h"

#include <gtkmm/box.h>
#include <gtkmm/scrolledwindow.h>

#include <memory>

namespace folivar {

// The settings page: one scrolling column of the title, the app browser, the store list, the
// account section and the debug section. Built anew each time the main window shows it.
class SettingsView : public Gtk::ScrolledWindow {
public:
    explicit SettingsView(std::shared_ptr<AppState> appState);
    ~SettingsView() override;

private:
    // The slots the other sections fill; each returns a widget managed by its parent.
    Gtk::Widget* makeAppsCard();
    Gtk::Widget* makeStoresSection();
    Gtk::Widget* makeAccountSection();
    Gtk::Widget* makeDebugSection();
    // Wraps a section in the page's card: padding, control background, rounded corners.
    static Gtk::Widget* makeCard(Gtk::Widget& section);

    std::shared_ptr<AppState> appState_;
    Gtk::Box column_;
};

}  // namespace folivar
