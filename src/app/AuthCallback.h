#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace folivar {

class AppState;

// The browser's sign-in callback, `folivar://auth?token=<token>&state=<state>`, as the
// application receives it through an opened URL: read() says what a URL asks for (pure),
// handle() acts on it for FolivarApp::handleOpenURL.
//
// handle() runs on the main actor and never waits: for a usable token it starts one sign-in
// task (AppState::handleAuthCallback, which decides whether the user is asked first) and
// returns. The token is a secret: it goes only to AppState and AuthManager and appears in no
// log line.
class AuthCallback {
public:
    // The tag of its log lines.
    static constexpr const char* tag = "App";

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
    // The value of the first "token" item, possibly empty, and of the first "state" item.
    struct Token {
        std::string value;
        std::optional<std::string> state;
    };
    using Outcome = std::variant<NotACallback, UnknownHost, Invalid, Token>;

    static constexpr std::string_view scheme = "folivar";
    static constexpr std::string_view host = "auth";
    static constexpr std::string_view tokenItem = "token";
    static constexpr std::string_view stateItem = "state";

    // A text that is not a URL at all counts as one without a scheme: the system hands the
    // application only URLs it could read.
    static Outcome read(std::string_view url);

    // Writes the line an unusable callback calls for, or starts the sign-in with its token and
    // state.
    static void handle(std::string_view url, const std::shared_ptr<AppState>& appState);
};

}  // namespace folivar
