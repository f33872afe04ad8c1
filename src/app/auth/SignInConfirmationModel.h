#pragma once

#include "app/AppState.h"

#include <memory>
#include <optional>
#include <string>

namespace folivar {

// The question asked before a sign-in callback that this program did not start (a link opened
// from elsewhere), or one that would replace the signed-in user by another, changes anything:
// sign in to the named account, or leave the keyring, the session and the screens as they are.
// The callback waits in AppState::signInToConfirm(); a newer one replaces it, and the texts
// follow.
class SignInConfirmationModel {
public:
    static constexpr const char* signInLabel = "Sign In";
    static constexpr const char* cancelLabel = "Cancel";

    explicit SignInConfirmationModel(std::shared_ptr<AppState> appState);

    // Whether a callback waits for the answer.
    bool isAsking() const { return appState_->signInToConfirm().has_value(); }
    // "Sign in as <e-mail>?"; empty while nothing waits.
    std::string heading() const;
    // Why the question is asked, naming the signed-in user the sign-in would replace.
    std::string body() const;

    // "Sign In": stores the waiting token and signs in with it.
    Task<void> signIn() const { return appState_->confirmSignIn(); }
    // "Cancel", and closing the dialog otherwise.
    void cancel() const { appState_->cancelSignIn(); }

private:
    std::shared_ptr<AppState> appState_;
};

}  // namespace folivar
