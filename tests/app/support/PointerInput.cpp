#include "app/support/PointerInput.h"

#include "app/support/UiTest.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <memory>
#include <stdexcept>

namespace folivar::test {

namespace {

using DisplayHolder = std::unique_ptr<Display, int (*)(Display*)>;

DisplayHolder openDisplay() {
    DisplayHolder display(XOpenDisplay(nullptr), XCloseDisplay);
    if (!display) throw std::runtime_error("no X display: run this test under tests/app/support/with-display.sh");
    return display;
}

void sendButton(bool pressed) {
    DisplayHolder display = openDisplay();
    XTestFakeButtonEvent(display.get(), 1, pressed ? True : False, CurrentTime);
    XFlush(display.get());
}

}  // namespace

bool PointerInput::press(Gtk::Widget& widget) {
    GtkWidget* target = widget.gobj();
    GtkNative* native = gtk_widget_get_native(target);
    if (native == nullptr) throw std::runtime_error("the widget is not in a window");
    graphene_point_t centre = GRAPHENE_POINT_INIT(static_cast<float>(widget.get_width()) / 2,
                                                  static_cast<float>(widget.get_height()) / 2);
    graphene_point_t inNative;
    if (!gtk_widget_compute_point(target, GTK_WIDGET(native), &centre, &inNative)) {
        throw std::runtime_error("the widget has no place in its window");
    }
    double surfaceX = 0;
    double surfaceY = 0;
    gtk_native_get_surface_transform(native, &surfaceX, &surfaceY);
    Window window = gdk_x11_surface_get_xid(gtk_native_get_surface(native));

    DisplayHolder display = openDisplay();
    Window root = DefaultRootWindow(display.get());
    int rootX = 0;
    int rootY = 0;
    Window child = 0;
    XTranslateCoordinates(display.get(), window, root, static_cast<int>(inNative.x + surfaceX),
                          static_cast<int>(inNative.y + surfaceY), &rootX, &rootY, &child);
    XTestFakeMotionEvent(display.get(), -1, rootX, rootY, CurrentTime);
    XTestFakeButtonEvent(display.get(), 1, True, CurrentTime);
    XFlush(display.get());
    return runMainLoopUntil([&] { return (gtk_widget_get_state_flags(target) & GTK_STATE_FLAG_ACTIVE) != 0; },
                            std::chrono::seconds(1));
}

void PointerInput::release() {
    sendButton(false);
    runMainLoopFor(std::chrono::milliseconds(100));
}

}  // namespace folivar::test
