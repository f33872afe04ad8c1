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
// output and error going to a file that the test reads while it runs. Its standard input is
// empty, or a pipe the test writes into. The destructor kills a child that is still running.
class ChildProcess {
public:
    enum class Input { none, pipe };

    // `environment`: variables to set (a value) or remove (no value) for the child.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::optional<std::string>>& environment,
                 const std::filesystem::path& outputFile, Input input = Input::none);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Everything the child has written so far.
    std::string output() const;
    // Waits until the output after its first `from` characters holds `fragment`; false when the
    // limit passes or the child ends first.
    bool waitForOutput(const std::string& fragment, std::chrono::milliseconds limit = std::chrono::seconds(15),
                       std::size_t from = 0);
    // Writes all of `text` to the child's standard input (Input::pipe); false when it takes no more.
    bool writeInput(const std::string& text);
    // Waits for the child's end and returns its exit status (-1 after a signal), or nothing
    // when it still runs after `limit`.
    std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(15));
    bool isRunning();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::optional<int> status_;
    std::filesystem::path outputFile_;
};

}  // namespace folivar::test
