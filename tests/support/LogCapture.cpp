/*
 * Routes log lines into a vector for as long as a capture exists. The queries work on a copy taken
 * under the lock, so other threads may go on logging meanwhile.
 */
#include "support/LogCapture.h"

#include "platform/Log.h"

#include <algorithm>

namespace folivar::test {

LogCapture::LogCapture() {
    Log::setSink([this](const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    });
}

// The sink's lambda holds `this`, so it must be replaced before the object goes.
LogCapture::~LogCapture() { Log::setSink({}); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool LogCapture::contains(const std::string& line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
}

bool LogCapture::containsFragment(const std::string& fragment) const {
    auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
}

}  // namespace folivar::test
