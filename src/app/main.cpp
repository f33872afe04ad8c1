#include "app/FolivarApp.h"

int main(int argc, char* argv[]) { return folivar::FolivarApp::create()->run(argc, argv); }
