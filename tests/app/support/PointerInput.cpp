/*
 * Turns a widget into a position in its X window, sends pointer input there, and runs the GTK main
 * loop so that the input is handled. Presses wait for the widget's active state, while moves and
 * releases run the loop for a fixed time.
 */
#include "app/support/PointerInput.h"

#include "app/support/UiTest.h"
#include "app/support/X11Windows.h"

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <stdexcept>

namespace folivar::test {

namespace {

bool tookThePress(GtkWidget* widget) {
    return runMainLoopUntil([&] { return (gtk_widget_get_state_flags(widget) & GTK_STATE_FLAG_ACTIVE) != 0; },
                            std::chrono::seconds(1));
}

// The X window of the widget's window and the widget's centre in it.
struct PlaceOnScreen {
    unsigned long window;
    int x;
    int y;
};

PlaceOnScreen centreOf(Gtk::Widget& widget) {
    GtkWidget* target = widget.gobj();
    GtkNative* native = gtk_widget_get_native(target);
    if (native == nullptr) throw std::runtime_error("the widget is not in a window");
    // The centre is in the widget's own coordinates, so a widget of 80 by 30 gives (40, 15).
    graphene_point_t centre = GRAPHENE_POINT_INIT(static_cast<float>(widget.get_width()) / 2,
                                                  static_cast<float>(widget.get_height()) / 2);
    graphene_point_t inNative;
    if (!gtk_widget_compute_point(target, GTK_WIDGET(native), &centre, &inNative)) {
        throw std::runtime_error("the widget has no place in its window");
    }
    // The window's surface also holds what is drawn around it (its shadow).
    double surfaceX = 0;
    double surfaceY = 0;
    gtk_native_get_surface_transform(native, &surfaceX, &surfaceY);
    // Adding the surface offset turns window coordinates into surface coordinates: (60, 55) with
    // an offset of (12, 10) gives (72, 65). Fractions are cut off.
    return {gdk_x11_surface_get_xid(gtk_native_get_surface(native)), static_cast<int>(inNative.x + surfaceX),
            static_cast<int>(inNative.y + surfaceY)};
}

}  // namespace

bool PointerInput::press(Gtk::Widget& widget) {
    const PlaceOnScreen place = centreOf(widget);
    pressPointer(place.window, place.x, place.y);
    return tookThePress(widget.gobj());
}

void PointerInput::moveTo(Gtk::Widget& widget) {
    const PlaceOnScreen place = centreOf(widget);
    movePointer(place.window, place.x, place.y);
    runMainLoopFor(std::chrono::milliseconds(100));
}

bool PointerInput::pressInPlace(Gtk::Widget& widget) {
    // The widget serves only for the check afterwards, so the pointer must already be over it, for
    // example through moveTo.
    pressPointerInPlace();
    return tookThePress(widget.gobj());
}

void PointerInput::release() {
    releasePointer();
    runMainLoopFor(std::chrono::milliseconds(100));
}

}  // namespace folivar::test
