#pragma once

#include <gtkmm/widget.h>

#include <chrono>
#include <functional>
#include <string>

namespace folivar::test {

// Helpers for tests that show real GTK widgets. They need a display: register such tests with
// folivar_ui_tests() (tests/app/tests.cmake), which runs them under with-display.sh. Every
// helper runs on the test thread, which is GTK's main thread.

// Initialises GTK and libadwaita once; fails the test (and throws) without a display.
void initGtk();

// Iterates the default GLib main context until `condition` holds or `limit` passes; returns
// whether the condition holds.
bool runMainLoopUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));
// Iterates the default main context for `duration`.
void runMainLoopFor(std::chrono::milliseconds duration);

// The first widget under `root` (itself included, depth first) whose label text, button
// label, tooltip or widget name equals `text`, or null. GTK 4.8 cannot read back accessible
// labels, so a widget without visible text is found by its widget name.
Gtk::Widget* findWidget(Gtk::Widget& root, const std::string& text);
// As findWidget, counting only widgets that are drawn (mapped, with all their parents).
Gtk::Widget* findVisibleWidget(Gtk::Widget& root, const std::string& text);
// findVisibleWidget over every top-level window (dialogs and sheets included), or null.
Gtk::Widget* findOnScreen(const std::string& text);

// Activates the widget as a click or Enter would (a button's "clicked", a row's activation).
// Returns false when the widget cannot be activated.
bool activate(Gtk::Widget& widget);
// A secondary click on the widget, as the pointer gives it to its click gestures (a context menu).
void secondaryClick(Gtk::Widget& widget);

// Renders the widget as it is on screen (GTK's snapshot of it, drawn by its window's renderer,
// with each shown web view's page as WebKit draws it) into <build>/screenshots/<name>.png and
// returns the path. Throws when it cannot.
std::string saveScreenshot(Gtk::Widget& widget, const std::string& name);

// What keeps a menu entry (a button in a popover) from reading right, as it is drawn on screen
// with its window behind it; empty when nothing does. Each label and icon of the entry is read
// in its own box: its background is the colour of most of the box, its ink the colour farthest
// from that. A part is at fault when its ink is less than 100 (of 255) from the background in
// every channel, or when its ink is red (red well above green and blue) and the entry is not
// destructive, or not red and the entry is. Throws when the entry is not shown.
std::string menuEntryFaults(Gtk::Widget& entry, bool destructive);

}  // namespace folivar::test
