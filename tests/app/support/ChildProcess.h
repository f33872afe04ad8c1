#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace folivar::test {

// A program run as a child process with some environment variables changed, its standard
// output and error going to a file that the test reads while it runs. The destructor kills a
// child that is still running.
class ChildProcess {
public:
    // `environment`: variables to set (a value) or remove (no value) for the child.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::optional<std::string>>& environment,
                 const std::filesystem::path& outputFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Everything the child has written so far.
    std::string output() const;
    // Waits until the output holds `fragment`; false when the limit passes or the child ends first.
    bool waitForOutput(const std::string& fragment, std::chrono::milliseconds limit = std::chrono::seconds(15));
    // Waits for the child's end and returns its exit status (-1 after a signal), or nothing
    // when it still runs after `limit`.
    std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(15));
    bool isRunning();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path outputFile_;
};

}  // namespace folivar::test
