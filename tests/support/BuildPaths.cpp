/*
 * Turns the build's path macros into ordinary functions: callers compile against the declarations
 * alone and get the values at link time, so a changed path needs only a relink of them.
 */
#include "support/BuildPaths.h"

#include "support/BuildPathValues.h"

namespace folivar::test {

const char* sourceDir() { return FOLIVAR_SOURCE_DIR; }
const char* binaryDir() { return FOLIVAR_BINARY_DIR; }
const char* appBinary() { return FOLIVAR_APP_BINARY; }
const char* journeyInstance() { return FOLIVAR_JOURNEY_INSTANCE; }
const char* journeyBrowser() { return FOLIVAR_JOURNEY_BROWSER; }
const char* storeCrashWriter() { return STORE_CRASH_WRITER; }
const char* storeKillWriter() { return STORE_KILL_WRITER; }
const char* failPoints() { return FAIL_POINTS; }

}  // namespace folivar::test
