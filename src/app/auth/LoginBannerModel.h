#pragma once

#include "app/AppState.h"
#include "app/auth/LoginPage.h"

#include <memory>

namespace folivar {

// The sidebar's card while nobody is signed in: its texts and the browser sign-in.
class LoginBannerModel {
public:
    static constexpr const char* title = "Offline Mode";
    static constexpr const char* caption = "Sign in to sync your data across devices";
    static constexpr const char* signInLabel = "Sign In";

    LoginBannerModel(std::shared_ptr<AppState> appState, OpenURI openURI);

    // The "Sign In" button: opens the login page in the browser.
    Task<void> openLogin() const;

private:
    std::shared_ptr<AppState> appState_;
    OpenURI openURI_;
};

}  // namespace folivar
