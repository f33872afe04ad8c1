#pragma once

#include <functional>

namespace folivar::test {

// Runs `work` in a forked child process, which shares nothing with this one but the files:
// true when the child returned from it without throwing.
bool runInForkedChild(const std::function<void()>& work);

}  // namespace folivar::test
