#pragma once

#include <gtkmm/button.h>

namespace folivar {

// The role of a context-menu entry: a destructive one reads in red, as the platform marks
// actions that lose data.
enum class MenuItemRole { plain, destructive };

// One entry of a context menu (a popover of flat buttons): the system image, then the title.
// The button carries the title as its widget name; the caller connects its action.
Gtk::Button* makeMenuItem(const char* title, const char* systemImage, MenuItemRole role = MenuItemRole::plain);

}  // namespace folivar
