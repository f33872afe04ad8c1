#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace folivar {

class AppState;

// The browser's sign-in callback, `folivar://auth?token=<token>`, as the application receives
// it through an opened URL: read() says what a URL asks for (pure), handle() acts on it for
// FolivarApp::handleOpenURL.
//
// handle() runs on the main actor and never waits: for a usable token it starts one sign-in
// task and returns, so two callbacks in quick succession run two independent sign-ins. The
// token is a secret: it goes only to AuthManager and appears in no log line.
class AuthCallback {
public:
    // Another scheme, or no scheme: nothing to do and nothing to log.
    struct NotACallback {};
    // Scheme "folivar" with another or no host; `host` is "nil" when there is none.
    struct UnknownHost {
        std::string host;
    };
    // Host "auth" without a usable "token" item; `url` is the URL's text.
    struct Invalid {
        std::string url;
    };
    // The value of the first "token" item, possibly empty.
    struct Token {
        std::string value;
    };
    using Outcome = std::variant<NotACallback, UnknownHost, Invalid, Token>;

    static constexpr std::string_view scheme = "folivar";
    static constexpr std::string_view host = "auth";
    static constexpr std::string_view tokenItem = "token";

    // A text that is not a URL at all counts as one without a scheme: the system hands the
    // application only URLs it could read.
    static Outcome read(std::string_view url);

    // Writes the line an unusable callback calls for, or starts the sign-in with its token:
    // AuthManager::handleCallback, then "[App] Logged in as: <email>" and
    // AppState::handleLoginSuccess, or "[App] Login failed: <error>" and nothing else.
    static void handle(std::string_view url, const std::shared_ptr<AppState>& appState);
};

}  // namespace folivar
