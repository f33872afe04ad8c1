#pragma once

#include <sys/types.h>

#include <vector>

namespace folivar::test {

// Asks every top-level window of process `pid` on the test's X display to close, as a window
// manager's close button does (WM_DELETE_WINDOW). Returns how many windows were asked.
int closeWindowsOfProcess(pid_t pid);
// The number of top-level windows of process `pid` that are mapped on the display.
int countWindowsOfProcess(pid_t pid);
// The processes that have a mapped top-level window on the display, each once.
std::vector<pid_t> processesWithWindows();
// Real pointer input through the X server (XTest): moves the pointer to (x, y) of the X
// window `window` and presses the primary button there; releases it where the pointer is.
void pressPointer(unsigned long window, int x, int y);
void releasePointer();
// Presses the primary button where the pointer is, without moving it.
void pressPointerInPlace();
// Moves the pointer to (x, y) of the X window `window`, pressing nothing.
void movePointer(unsigned long window, int x, int y);

}  // namespace folivar::test
