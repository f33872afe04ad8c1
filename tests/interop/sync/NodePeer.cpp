/*
 * Runs a Node script as a child process and exchanges single lines with it over two pipes. The
 * constructor wires the pipes and forks, call() makes one blocking round trip, and the destructor
 * closes the streams before it waits for the child.
 */
#include "NodePeer.h"

#include "support/BuildPaths.h"

#include <csignal>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace crdt::interop {

NodePeer::NodePeer() {
    // A peer that dies must fail the test with a message, not kill it with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    int input[2];
    int output[2];
    if (pipe(input) != 0 || pipe(output) != 0) throw std::runtime_error("pipe failed");
    // Made before the fork: the child only execs.
    const std::string script = std::string(folivar::test::sourceDir()) + "/tests/interop/sync/peer.mjs";
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(input[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        // The originals must go too: a child still holding input[1] would never see its own end of
        // input, and the destructor's waitpid would hang.
        close(input[0]);
        close(input[1]);
        close(output[0]);
        close(output[1]);
        execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
        // Reached only when exec fails; the parent then reads end of file in its first call().
        _exit(127);
    }
    close(input[0]);
    // With this write end open here, fgetc could not report the child's death.
    close(output[1]);
    toPeer_ = fdopen(input[1], "w");
    fromPeer_ = fdopen(output[0], "r");
    if (!toPeer_ || !fromPeer_) throw std::runtime_error("fdopen failed");
}

NodePeer::~NodePeer() {
    if (toPeer_) std::fclose(toPeer_);  // end of input ends the peer
    if (fromPeer_) std::fclose(fromPeer_);
    if (pid_ > 0) {
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

std::string NodePeer::call(const std::string& command) {
    if (std::fputs(command.c_str(), toPeer_) < 0 || std::fputc('\n', toPeer_) == EOF || std::fflush(toPeer_) != 0) {
        throw std::runtime_error("the Node peer stopped reading");
    }
    std::string line;
    for (int c; (c = std::fgetc(fromPeer_)) != '\n';) {
        if (c == EOF) throw std::runtime_error("the Node peer stopped answering (is node on PATH and npm ci done?)");
        line += static_cast<char>(c);
    }
    return line;
}

}  // namespace crdt::interop
