#pragma once

#include "support/TempDir.h"

#include <string>
#include <sys/types.h>

namespace folivar::test {

// The development relay and auth server (tools/devserver) as a child process on free loopback
// ports, with its data in a fresh temporary folder. The constructor returns once the server
// printed its ready line (or throws std::runtime_error); the destructor stops it. Needs node and
// the devserver's node_modules.
class DevServer {
public:
    struct Token {
        std::string token;
        std::string userId;
    };

    // `options`: further command-line options, e.g. "--allow-anonymous".
    explicit DevServer(const std::string& options = "");
    ~DevServer();
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    const std::string& relayURL() const { return relayURL_; }  // ws://127.0.0.1:<port>
    const std::string& authURL() const { return authURL_; }    // http://127.0.0.1:<port>

    // A signed token for `email` from the auth server's POST /token.
    Token issueToken(const std::string& email) const;

    // Where the login page sends the browser after signing `email` in: the `callback` URL with
    // the token added as its "token" item, and `state` as its "state" item when not empty (the
    // Location of POST /login's redirect).
    std::string loginRedirect(const std::string& email, const std::string& callback,
                              const std::string& state = "") const;

    // Freezes the server process (SIGSTOP) and lets it go on (SIGCONT): its connections stay
    // open, but nothing is answered meanwhile.
    void suspend();
    void resume();

    // Ends the server process: its connections close and its ports refuse. start() runs it
    // again on the same ports with the same data folder, so what it kept is still there.
    void stop();
    void start();

private:
    void launch(const std::string& options);

    TempDir data_;
    std::string options_;
    pid_t pid_ = -1;
    int stdinPipe_ = -1;
    std::string relayURL_;
    std::string authURL_;
};

}  // namespace folivar::test
