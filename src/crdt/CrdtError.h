#pragma once

#include <stdexcept>
#include <string>

namespace crdt {

// Every failure of the engine on bad input (truncated or corrupt bytes, bad checksums,
// malformed sync messages) is reported as this, with a readable description.
class CrdtError : public std::runtime_error {
public:
    explicit CrdtError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace crdt
