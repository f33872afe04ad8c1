#pragma once

#include "app/AppState.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace folivar {

// The question asked before a sign-in callback that this program did not start (a link opened
// from elsewhere), or one that would replace the signed-in user by another, changes anything:
// sign in to the named account, or leave the keyring, the session and the screens as they are.
// The callback waits in AppState::signInToConfirm(); a newer one replaces it, and is asked
// about afresh.
class SignInConfirmationModel {
public:
    static constexpr const char* signInLabel = "Sign In";
    static constexpr const char* cancelLabel = "Cancel";
    // "Sign In" answers only this long after the question appears: a click meant for what was
    // under the pointer a moment before (another dialog, the window) does not sign anyone in.
    static constexpr std::chrono::milliseconds signInEnabledAfter{1000};

    explicit SignInConfirmationModel(std::shared_ptr<AppState> appState);

    // Whether a callback waits for the answer.
    bool isAsking() const { return appState_->signInToConfirm().has_value(); }
    // "Sign in as <e-mail>?"; empty while nothing waits.
    std::string heading() const;
    // Why the question is asked, naming the signed-in user the sign-in would replace.
    std::string body() const;

    // "Sign In" of the question that named `shown`: signs in with the waiting token while it is
    // still that account's.
    Task<void> signIn(AuthUser shown) const { return appState_->confirmSignIn(std::move(shown)); }
    // "Cancel", and closing the dialog otherwise.
    void cancel() const { appState_->cancelSignIn(); }

private:
    std::shared_ptr<AppState> appState_;
};

}  // namespace folivar
