#pragma once

namespace folivar::test {

// This checkout's folders and the programs the tests start, as CMake named them for this build.
// Only BuildPaths.cpp holds them, so no other file's compilation names the checkout's folder
// and the compiler cache serves those files to a checkout elsewhere (a worktree, CI's copy).
const char* sourceDir();
const char* binaryDir();
const char* appBinary();
const char* journeyInstance();
const char* journeyBrowser();
const char* storeCrashWriter();
const char* storeKillWriter();
const char* failPoints();

}  // namespace folivar::test
