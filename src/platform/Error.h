#pragma once

#include <exception>
#include <string>

namespace folivar {

// Base of every component's error type (StoreError, BridgeError, SyncError, ...).
// message() is the fixed English text a user or page sees; diagnostic() names the case and
// its payload for log lines. what() returns the message.
class Error : public std::exception {
public:
    virtual std::string message() const = 0;
    virtual std::string diagnostic() const = 0;

    const char* what() const noexcept override;

private:
    mutable std::string whatCache_;
};

// The text a log line shows for any failure: our errors' messages, the system's descriptions
// of system errors (file system, sockets), other exceptions' own text.
std::string errorText(const std::exception& error);

}  // namespace folivar
