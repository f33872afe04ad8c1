/*
 * Forks an strace process that attaches to this one and logs flush calls to a file in a temporary
 * folder, then turns that log into a list of paths. The constructor waits until the kernel reports
 * the calling thread as traced. The log is read only after strace has been stopped and reaped, so
 * that it is written out by then.
 */
#include "support/SyscallTrace.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace folivar::test {

namespace {

bool threadIsTraced() {
    std::ifstream status("/proc/thread-self/status");
    for (std::string line; std::getline(status, line);) {
        // The label is 10 characters long and the tracer's process id follows, 0 for none:
        // "TracerPid:", a tab and "812" gives 812, as stol skips the tab.
        if (line.starts_with("TracerPid:")) return std::stol(line.substr(10)) != 0;
    }
    return false;
}

// "1234 fsync(7</tmp/a/stores>) = 0" -> "/tmp/a/stores"; empty for other lines.
std::string flushedPath(const std::string& line) {
    for (const char* call : {" fsync(", " fdatasync("}) {
        const auto at = line.find(call);
        if (at == std::string::npos) continue;
        const auto open = line.find('<', at);
        // Searched from the end, so that a path containing ">)" itself is still taken whole.
        const auto close = line.rfind(">)");
        if (open != std::string::npos && close != std::string::npos && close > open) {
            return line.substr(open + 1, close - open - 1);
        }
    }
    return {};
}

}  // namespace

SyscallTrace::SyscallTrace() {
    const std::string log = (folder_ / "strace.log").string();
    const std::string target = std::to_string(::getpid());
    strace_ = ::fork();
    if (strace_ < 0) throw std::runtime_error("cannot start strace");
    // The -y option prints the path behind each descriptor, which flushedPath() relies on. If exec
    // fails, _exit ends the child without running the parent's exit handlers.
    if (strace_ == 0) {
        ::execlp("strace", "strace", "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync", "-o", log.c_str(), "-p",
                 target.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!threadIsTraced()) {
        int status = 0;
        if (::waitpid(strace_, &status, WNOHANG) == strace_) {
            strace_ = -1;
            throw std::runtime_error("strace could not attach (is it installed?)");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // The destructor does not run when the constructor throws, so strace is ended here.
            stop();
            throw std::runtime_error("strace did not attach within 30 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

SyscallTrace::~SyscallTrace() { stop(); }

void SyscallTrace::stop() {
    if (strace_ <= 0) return;
    // On SIGINT strace detaches from every thread and writes out its log.
    ::kill(strace_, SIGINT);
    int status = 0;
    ::waitpid(strace_, &status, 0);
    strace_ = -1;
}

std::vector<std::filesystem::path> SyscallTrace::stopAndListFlushed() {
    stop();
    std::vector<std::filesystem::path> paths;
    std::ifstream in(folder_ / "strace.log");
    for (std::string line; std::getline(in, line);) {
        if (auto path = flushedPath(line); !path.empty()) paths.emplace_back(path);
    }
    return paths;
}

}  // namespace folivar::test
