#pragma once

#include "app/AppState.h"

#include <functional>
#include <memory>
#include <string>

namespace folivar {

// Hands a URL to the desktop's default browser; whether one opened is not checked.
using OpenURI = std::function<void(const std::string& uri)>;

// The desktop's own way of opening a URL in the default browser.
OpenURI defaultBrowser();

// The browser sign-in of the banner and the account section: asks the sign-in token store for
// the login page's URL, adds a fresh one-time "state" (AppState::loginStates()) and opens it;
// the sign-in completes later through the callback URL, which carries the state back. A URL
// that cannot be built is only logged, under `tag`.
Task<void> openLoginPage(std::shared_ptr<AppState> appState, std::string tag, OpenURI openURI);

}  // namespace folivar
