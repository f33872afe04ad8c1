#pragma once

#include "app/settings/AppIconLoader.h"
#include "app/settings/AppStoreRowModel.h"

#include <gtkmm/box.h>

#include <memory>

namespace folivar {

// One registry app in the app browser's "Available" list: its icon (or the placeholder tile
// while it loads, when it fails or without an address), name, description, author, and the
// "Install" button or, while it installs, its progress.
class AppStoreRowView : public Gtk::Box {
public:
    AppStoreRowView(AppStoreRowModel model, const std::shared_ptr<AppIconLoader>& icons);

private:
    Gtk::Widget* makeIcon(const std::shared_ptr<AppIconLoader>& icons);
    Gtk::Widget* makeTrailingControl();

    AppStoreRowModel model_;
};

}  // namespace folivar
