#pragma once

#include "app/settings/InstalledAppRowModel.h"

#include <gtkmm/box.h>

namespace folivar {

// One installed app in the app browser: icon tile, name with the "Update available" badge,
// version, and the update and uninstall buttons or, while it updates, its progress. Built
// afresh from its model whenever the browser redraws.
class InstalledAppRowView : public Gtk::Box {
public:
    explicit InstalledAppRowView(InstalledAppRowModel model);

private:
    Gtk::Widget* makeTrailingControls();

    InstalledAppRowModel model_;
};

}  // namespace folivar
