#pragma once

#include "app/settings/StoreForm.h"

#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

namespace folivar {

// The layout the new-store and edit-store sheets share: header with title and "Cancel"
// (Escape), the name and tags fields, the offline-only toggle, the red caption and the action
// button (Return). A subclass binds it to its sheet model.
class StoreFormSheet : public Gtk::Window {
public:
    struct Texts {
        const char* title;
        const char* namePlaceholder;
        const char* actionLabel;
        int height;
    };

protected:
    StoreFormSheet(Gtk::Window* parent, const Texts& texts);

    virtual StoreForm& form() = 0;
    virtual bool isActionEnabled() const = 0;
    virtual void runAction() = 0;
    virtual void cancel() = 0;

    // Shows the form's fields as the model holds them (after the sheet filled them).
    void showFields();
    // Shows the caption and the action button's state.
    void showState();

private:
    Gtk::Entry nameEntry_;
    Gtk::Entry tagsEntry_;
    Gtk::CheckButton offlineOnly_;
    Gtk::Label errorCaption_;
    Gtk::Button actionButton_;
    bool showingFields_ = false;
};

}  // namespace folivar
