#pragma once

#include "app/NewViewSheetModel.h"

#include <gtkmm/button.h>
#include <gtkmm/dropdown.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <memory>
#include <string>
#include <vector>

namespace folivar {

// The modal sheet that creates a view: name, app, store selection expression and write store.
// The presenter keeps its own flag and lets follow() open and close the sheet as it changes;
// every presentation is a new sheet with a new form.
class NewViewSheet : public Gtk::Window {
public:
    NewViewSheet(std::shared_ptr<AppState> appState, sigc::slot<void(bool)> isPresented);

    NewViewSheetModel& model() { return *model_; }

    // Presents a new sheet over `presenter`'s window when `presented` is true and none is held
    // in `sheet`; closes the held one when it is false.
    static void follow(std::unique_ptr<NewViewSheet>& sheet, bool presented, std::shared_ptr<AppState> appState,
                       Gtk::Widget& presenter, sigc::slot<void(bool)> isPresented);

private:
    Gtk::Widget& makeHeader();
    Gtk::Widget& makeForm();
    Gtk::Widget& makeFooter();
    void fillApps();
    void refresh();
    void refreshWriteStores();

    std::shared_ptr<AppState> appState_;
    std::shared_ptr<NewViewSheetModel> model_;
    Gtk::Entry name_;
    Gtk::DropDown appPicker_;
    Gtk::Entry storeSelection_;
    Gtk::Label noMatchingStores_;
    Gtk::DropDown writeStorePicker_;
    Gtk::Button create_;
    // The store ids the write-store picker shows after its "Select a store" entry.
    std::vector<std::string> shownStoreIds_;
    // Set while the widgets are brought in line with the model, so their change signals
    // do not write back.
    bool refreshing_ = false;
};

}  // namespace folivar
