#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace folivar::test {

// Collects every log line written while it exists (instead of printing them).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    bool contains(const std::string& line) const;
    // True when some line contains `fragment`.
    bool containsFragment(const std::string& fragment) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace folivar::test
