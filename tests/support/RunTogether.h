#pragma once

#include "platform/Executor.h"

#include <vector>

namespace folivar::test {

// Starts every operation at once on the test thread's event loop, as requests of several pages
// arriving together do, and runs them all to their end. Returns whether each one failed.
std::vector<bool> runTogether(std::vector<Task<void>> operations);

}  // namespace folivar::test
