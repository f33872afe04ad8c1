#pragma once

#include <gtkmm/widget.h>

#include <string>

namespace folivar::appRowParts {

// The 48-point generic app tile: the accent colour at 0.2 opacity with the grid symbol.
Gtk::Widget* makeIconTile();
// A left-aligned label with the given style classes ("heading", "caption", "dim-label", ...).
Gtk::Widget* makeLabel(const std::string& text, std::initializer_list<const char*> cssClasses);
// Installs the browser's style sheet on the display once.
void installStyles();

}  // namespace folivar::appRowParts
