#pragma once

#include "app/AppState.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace folivar {

// The question asked before a sign-in callback that this program did not start (a link opened
// from elsewhere), or one that would replace the signed-in user by another, changes anything:
// sign in to the named account, or leave the keyring, the session and the screens as they are.
// The callback waits in AppState::signInToConfirm(); a newer one replaces it, and is asked
// about afresh.
//
// Whoever gets a folivar:// link opened writes the token's claims, and tokens are not verified
// here: the question and its explanation are fixed texts, and the account is shown apart from
// them, as data (claimText::oneLine).
class SignInConfirmationModel {
public:
    static constexpr const char* signInLabel = "Sign In";
    static constexpr const char* cancelLabel = "Cancel";
    static constexpr const char* heading = "Sign in to this account?";
    // "Sign In" answers only this long after the question appears: a click meant for what was
    // under the pointer a moment before (another dialog, the window) does not sign anyone in.
    static constexpr std::chrono::milliseconds signInEnabledAfter{1000};

    explicit SignInConfirmationModel(std::shared_ptr<AppState> appState);

    // Whether a callback waits for the answer.
    bool isAsking() const { return appState_->signInToConfirm().has_value(); }
    // The callback asked about (AppState::signInToConfirmNumber()).
    std::uint64_t question() const { return appState_->signInToConfirmNumber(); }
    // Why the question is asked; names no account. Empty while nothing waits.
    std::string body() const;
    // The account's e-mail as one line of data; empty while nothing waits.
    std::string accountEmail() const;
    // The account's id, as one line of data, when its e-mail reads as the signed-in account's
    // but the account is another; nothing otherwise.
    std::optional<std::string> accountId() const;

    // "Sign In" of the dialog that asked about callback `question`: signs in with that
    // callback's token while it is still the one waiting.
    Task<void> signIn(std::uint64_t question) const { return appState_->confirmSignIn(question); }
    // "Cancel", and closing the dialog otherwise.
    void cancel() const { appState_->cancelSignIn(); }

private:
    // Whether the waiting account is another than the signed-in one under the e-mail the
    // signed-in one shows.
    bool sharesTheSignedInEMail() const;

    std::shared_ptr<AppState> appState_;
};

}  // namespace folivar
