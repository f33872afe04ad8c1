/*
 * Spawns a program with its output redirected to a file, then follows it by polling. The
 * constructor prepares the environment, arguments and redirections before the spawn. Waiting for
 * output, waiting for exit and destruction all go through isRunning, which collects the exit
 * status once and stores it in status_ for later calls.
 */
#include "app/support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace folivar::test {

namespace {

// Variables named in `changes` are left out of the inherited ones and then appended if they have a
// value, so a changed name is not duplicated. With A=1 inherited, a change of A to 2 gives just
// A=2, and a change without a value gives no A.
std::vector<std::string> childEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        std::string name = text.substr(0, text.find('='));
        if (!changes.contains(name)) result.push_back(std::move(text));
    }
    for (const auto& [name, value] : changes) {
        if (value) result.push_back(name + "=" + *value);
    }
    return result;
}

// The result points into `texts`, which must stay alive and unmodified while it is used. The
// closing null marks the end of the array for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::optional<std::string>>& environment,
                           const std::filesystem::path& outputFile, Input input)
    : outputFile_(outputFile) {
    int inputPipe[2] = {-1, -1};
    // Close-on-exec keeps the child from inheriting the write end; holding it, the child would not
    // see the end of its own input. The duplicate made as standard input below does not carry the
    // flag.
    if (input == Input::pipe && ::pipe2(inputPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make a pipe for " + program + ": " + std::strerror(errno));
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envp = childEnvironment(environment);
    auto argvPointers = pointers(argv);
    auto envpPointers = pointers(envp);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard error shares the file offset opened for standard output, so the two streams do not
    // overwrite each other. This action must follow the open.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (input == Input::pipe) posix_spawn_file_actions_adddup2(&actions, inputPipe[0], STDIN_FILENO);
    else posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // posix_spawn does not search PATH, so `program` must be a usable path. It returns the error
    // number instead of setting errno.
    int error = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argvPointers.data(), envpPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (input == Input::pipe) {
        ::close(inputPipe[0]);
        input_ = inputPipe[1];
    }
    if (error != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
}

ChildProcess::~ChildProcess() {
    if (input_ >= 0) ::close(input_);
    // A child already collected is not signalled, since its process id may belong to another
    // process by then. After the kill, waitForExit collects the child so that no zombie remains.
    if (isRunning()) {
        ::kill(pid_, SIGKILL);
        waitForExit(std::chrono::seconds(5));
    }
}

std::string ChildProcess::output() const {
    std::ifstream file(outputFile_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool ChildProcess::waitForOutput(const std::string& fragment, std::chrono::milliseconds limit, std::size_t from) {
    auto holdsFragment = [&] {
        const std::string text = output();
        return text.size() > from && text.find(fragment, from) != std::string::npos;
    };
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (holdsFragment()) return true;
        // The child may have written the fragment between the check above and its end, so the file
        // is read once more.
        if (!isRunning()) return holdsFragment();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A write may take only part of the text: if 4 of 10 bytes go through, the next round sends the
// remaining 6. Without a pipe the loop is skipped, and only an empty text gives true.
bool ChildProcess::writeInput(const std::string& text) {
    std::size_t written = 0;
    while (input_ >= 0 && written < text.size()) {
        ssize_t count = ::write(input_, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        written += static_cast<std::size_t>(count);
    }
    return written == text.size();
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The child is checked before the deadline, so one that has ended gives its status even with a
    // limit of 0.
    while (isRunning()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

bool ChildProcess::isRunning() {
    if (status_) return false;
    int status = 0;
    pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result == 0) return true;
    // An exit code of 3 is stored as 3; a signal or a failed waitpid is stored as -1. Storing it
    // matters because a collected child cannot be waited for again.
    status_ = (result == pid_ && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return false;
}

}  // namespace folivar::test
