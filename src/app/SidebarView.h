#pragma once

#include "app/NewViewSheet.h"
#include "app/SidebarModel.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/window.h>

#include <memory>
#include <string>
#include <vector>

namespace folivar {

// The leading column of the main window: the "Views" list, the sign-in banner while signed
// out, and the Settings row with its update badge.
class SidebarView : public Gtk::Box {
public:
    explicit SidebarView(std::shared_ptr<AppState> appState);
    ~SidebarView() override;

    SidebarModel& model() { return model_; }

private:
    void rebuildRows();
    void showSelection();
    void refreshBanner();
    void refreshSettingsRow();
    void presentDeleteAlert();
    void followNewViewSheet();
    // The slot the sign-in banner fills.
    Gtk::Widget* makeLoginBanner();

    std::shared_ptr<AppState> appState_;
    SidebarModel model_;
    Gtk::ListBox list_;
    std::vector<std::string> rowIds_;
    bool showingSelection_ = false;
    Gtk::Box bannerSlot_;
    Gtk::Button settingsRow_;
    Gtk::Label badge_;
    Gtk::Box gearDot_;
    void* deleteAlert_ = nullptr;
    std::unique_ptr<NewViewSheet> newViewSheet_;
};

}  // namespace folivar
