/*
 * Finds, closes and counts X11 windows by process, and injects pointer input as if from the real
 * device. Each public function opens its own display connection, which the holder closes on return
 * or on an exception. Window queries walk the root window's direct children and match them by the
 * process id the windows themselves advertise. A button press outlives the connection that sent it
 * because the server holds the pointer state, so press, move and release can be separate calls,
 * made in that order for a drag.
 */
#include "app/support/X11Windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <functional>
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

// The window's _NET_WM_PID, or 0 when it has none.
pid_t ownerOf(Display* display, Window window) {
    // Passing True looks the atom up without creating it. None means no client has ever interned
    // the name, so no window can carry the property.
    Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    if (pidAtom == None) return 0;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    pid_t owner = 0;
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &remaining,
                           &data) == Success &&
        data != nullptr && format == 32 && count == 1) {
        // Xlib hands back format 32 items as an array of long, even where long is 64 bits wide, so
        // the value is read as unsigned long and not as a 32-bit integer.
        owner = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    return owner;
}

// A window without the property has owner 0 and would match a pid of 0, which is why forEachWindow
// treats 0 as "any process" before calling this.
bool belongsTo(Display* display, Window window, pid_t pid) { return ownerOf(display, window) == pid; }

// Calls `visit` for each mapped top-level window of `pid` (of any process for 0); returns how
// many there were.
int forEachWindow(Display* display, pid_t pid, const std::function<void(Window)>& visit) {
    Window root = DefaultRootWindow(display);
    Window rootReturn = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count)) return 0;
    int found = 0;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        // IsViewable requires the window and its ancestors to be mapped, so hidden windows are
        // neither visited nor counted.
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        if (pid != 0 && !belongsTo(display, children[i], pid)) continue;
        visit(children[i]);
        ++found;
    }
    if (children != nullptr) XFree(children);
    return found;
}

}  // namespace

int closeWindowsOfProcess(pid_t pid) {
    DisplayHolder display = openDisplay();
    Atom protocols = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    Atom deleteWindow = XInternAtom(display.get(), "WM_DELETE_WINDOW", False);
    // This asks for a close, as a window manager's close button does; the program may refuse or
    // take its time. The result therefore counts windows asked, not windows gone.
    int asked = forEachWindow(display.get(), pid, [&](Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(deleteWindow);
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask and no propagation, the server delivers the event to the client
        // that created the window.
        XSendEvent(display.get(), window, False, NoEventMask, &event);
    });
    XFlush(display.get());
    return asked;
}

int countWindowsOfProcess(pid_t pid) {
    DisplayHolder display = openDisplay();
    return forEachWindow(display.get(), pid, [](Window) {});
}

std::vector<pid_t> processesWithWindows() {
    DisplayHolder display = openDisplay();
    std::vector<pid_t> owners;
    forEachWindow(display.get(), 0, [&](Window window) {
        pid_t owner = ownerOf(display.get(), window);
        // Windows with no known owner are dropped and each process is listed once, in the order
        // first met: owners 40, 0, 40, 52 give 40, 52.
        if (owner != 0 && std::find(owners.begin(), owners.end(), owner) == owners.end()) owners.push_back(owner);
    });
    return owners;
}

namespace {

// Moves the pointer to (x, y) of the window, without flushing.
void movePointerOn(Display* display, unsigned long window, int x, int y) {
    int rootX = 0;
    int rootY = 0;
    Window child = 0;
    // XTest wants root coordinates. For a window whose top left corner is at (100, 50) on the
    // root, the point (8, 4) becomes (108, 54).
    XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &rootX, &rootY, &child);
    XTestFakeMotionEvent(display, -1, rootX, rootY, CurrentTime);
}

}  // namespace

void pressPointer(unsigned long window, int x, int y) {
    DisplayHolder display = openDisplay();
    movePointerOn(display.get(), window, x, y);
    // The motion is queued first on the same connection, so the server moves the pointer before it
    // presses button 1. The button stays down until releasePointer.
    XTestFakeButtonEvent(display.get(), 1, True, CurrentTime);
    XFlush(display.get());
}

void movePointer(unsigned long window, int x, int y) {
    DisplayHolder display = openDisplay();
    movePointerOn(display.get(), window, x, y);
    XFlush(display.get());
}

// Sends no motion, so the press lands wherever the pointer was last left, for instance by
// movePointer.
void pressPointerInPlace() {
    DisplayHolder display = openDisplay();
    XTestFakeButtonEvent(display.get(), 1, True, CurrentTime);
    XFlush(display.get());
}

void releasePointer() {
    DisplayHolder display = openDisplay();
    XTestFakeButtonEvent(display.get(), 1, False, CurrentTime);
    XFlush(display.get());
}

}  // namespace folivar::test
