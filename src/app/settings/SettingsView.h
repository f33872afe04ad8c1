#pragma once

#include "app/AppState.h"
#include "app/settings/SettingsModel.h"

#include <gtkmm/box.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/window.h>

#include <memory>

namespace folivar {

// The settings page: one scrolling column of the title, the app browser, the store list, the
// account section and the debug section. Built anew each time the main window shows it; it
// reloads the store state each time it comes into view.
class SettingsView : public Gtk::ScrolledWindow {
public:
    explicit SettingsView(std::shared_ptr<AppState> appState);
    ~SettingsView() override;

    SettingsModel& model() { return *model_; }

private:
    // The slots the other sections fill; each returns a widget managed by its parent.
    Gtk::Widget* makeAppsCard();
    Gtk::Widget* makeStoresSection();
    Gtk::Widget* makeAccountSection();
    Gtk::Widget* makeDebugSection();
    // Wraps a section in the page's card: padding, control background, rounded corners.
    static Gtk::Widget* makeCard(Gtk::Widget& section);

    void rebuildStoreRows();
    Gtk::Widget* makeStoreRow(const SettingsModel::StoreRow& row);
    void openStoreMenu(Gtk::Widget& row, const StoreMetadata& store);
    void followNewStoreSheet();
    void followEditSheet();
    void followShareSheet();
    void followDeleteAlert();
    Gtk::Window* parentWindow();
    static void dismiss(std::unique_ptr<Gtk::Window>& sheet);

    std::shared_ptr<AppState> appState_;
    std::shared_ptr<SettingsModel> model_;
    Gtk::Box column_;
    Gtk::Box storeRows_;
    std::unique_ptr<Gtk::Window> newStoreSheet_;
    std::unique_ptr<Gtk::Window> editSheet_;
    std::unique_ptr<Gtk::Window> shareSheet_;
    void* deleteAlert_ = nullptr;
};

}  // namespace folivar
