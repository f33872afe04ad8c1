#pragma once

#include "app/settings/AppIconLoader.h"
#include "app/settings/AppRowProgress.h"
#include "app/settings/AppStoreRowModel.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <memory>
#include <string>

namespace folivar {

// One registry app in the app browser's "Available" list: its icon (or the placeholder tile
// while it loads, when it fails or without an address), name, description, author, and the
// "Install" button or, while it installs, its progress. The browser keeps the row while the
// app stays in the list and hands it each new state, which changes only the widgets whose
// content differs: a focused or half-pressed button survives progress reports.
class AppStoreRowView : public Gtk::Box {
public:
    AppStoreRowView(AppStoreRowModel model, std::shared_ptr<AppIconLoader> icons);

    void update(AppStoreRowModel model);
    // Shows the icon once its image has arrived.
    void refreshIcon();

private:
    AppStoreRowModel model_;
    std::shared_ptr<AppIconLoader> icons_;
    // The icon shown: the image of this address, or the placeholder while there is none.
    std::string shownIconURL_;
    bool showsIconImage_ = false;
    Gtk::Box iconSlot_;
    Gtk::Label name_;
    Gtk::Label description_;
    Gtk::Label author_;
    Gtk::Button install_;
    AppRowProgress progress_;
};

}  // namespace folivar
