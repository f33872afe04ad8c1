#pragma once

#include "app/settings/AppRowProgress.h"
#include "app/settings/InstalledAppRowModel.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

namespace folivar {

// One installed app in the app browser: icon tile, name with the "Update available" badge,
// version, and the update and uninstall buttons or, while it updates, its progress. The
// browser keeps the row while the app stays installed and hands it each new state, which
// changes only the widgets whose content differs.
class InstalledAppRowView : public Gtk::Box {
public:
    explicit InstalledAppRowView(InstalledAppRowModel model);

    void update(InstalledAppRowModel model);

private:
    InstalledAppRowModel model_;
    Gtk::Label name_;
    Gtk::Label badge_;
    Gtk::Label version_;
    Gtk::Box buttons_;
    Gtk::Button update_;
    Gtk::Button uninstall_;
    AppRowProgress progress_;
};

}  // namespace folivar
