/*
 * Shows the model's welcome texts and "Create View" button, and follows its flag to present the
 * new-view sheet.
 */
#pragma once

#include "app/NewViewSheet.h"
#include "app/WelcomeModel.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <memory>

namespace folivar {

// The detail column when no view is selected.
class WelcomeView : public Gtk::Box {
public:
    explicit WelcomeView(std::shared_ptr<AppState> appState);

    WelcomeModel& model() { return model_; }

private:
    void refresh();
    void followNewViewSheet();

    std::shared_ptr<AppState> appState_;
    // Built from the same AppState as the view, which listens to both.
    WelcomeModel model_;
    Gtk::Label message_;
    Gtk::Button createView_;
    Gtk::Label hint_;
    // Owned by the view and handed to NewViewSheet::follow() whenever the flag's signal fires.
    std::unique_ptr<NewViewSheet> newViewSheet_;
};

}  // namespace folivar
