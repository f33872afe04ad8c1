/*
 * Runs followCallbackToItsInstance on the arguments before the application is created.
 */
#include "app/FolivarApp.h"

int main(int argc, char* argv[]) {
    folivar::FolivarApp::followCallbackToItsInstance(argc, argv);
    return folivar::FolivarApp::create()->run(argc, argv);
}
