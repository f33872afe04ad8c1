#pragma once

#include <gtkmm/widget.h>

namespace folivar::test {

// The primary pointer button pressed and released over a widget as a person would: real
// input through the X server (XTest), so GTK sees the press and the release as separate
// events, with whatever the main loop does in between. X11 only (with-display.sh).
class PointerInput {
public:
    // Moves the pointer to the widget's centre and presses the button there; runs the main
    // loop until GTK has taken the press (true) or a second has passed (false).
    static bool press(Gtk::Widget& widget);
    // Presses the button where the pointer is, without moving it (no motion event reaches GTK);
    // true once `widget` has taken the press, false after a second.
    static bool pressInPlace(Gtk::Widget& widget);
    // Moves the pointer to the widget's centre, pressing nothing.
    static void moveTo(Gtk::Widget& widget);
    // Releases the button where the pointer is and lets GTK take the release.
    static void release();
};

}  // namespace folivar::test
