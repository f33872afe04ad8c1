// One instance of the program with a journey driver attached: the same application as the
// folivar binary (FolivarApp, its windows and its state), taking a test's commands on standard
// input. A second launch of the folivar binary with the same FOLIVAR_INSTANCE hands its URL to
// this process, as to any running instance.
#include "JourneyDriver.h"

#include <cstdlib>
#include <iostream>

int main(int argc, char* argv[]) {
    const char* replies = std::getenv("FOLIVAR_JOURNEY_REPLIES");
    if (replies == nullptr) {
        std::cerr << "journey instance: FOLIVAR_JOURNEY_REPLIES names no replies file\n";
        return 2;
    }
    auto app = folivar::FolivarApp::create();
    folivar::test::JourneyDriver driver(app, replies);
    driver.start();
    return app->run(argc, argv);
}
