#pragma once

#include <cstdio>
#include <string>
#include <sys/types.h>

namespace crdt::interop {

// A child process running peer.mjs (the reference implementation) that answers one line per
// command over pipes. Stopped and reaped on destruction. Throws std::runtime_error when the
// process cannot start or stops answering.
class NodePeer {
public:
    NodePeer();
    ~NodePeer();
    NodePeer(const NodePeer&) = delete;
    NodePeer& operator=(const NodePeer&) = delete;

    std::string call(const std::string& command);

private:
    pid_t pid_ = -1;
    std::FILE* toPeer_ = nullptr;
    std::FILE* fromPeer_ = nullptr;
};

}  // namespace crdt::interop
