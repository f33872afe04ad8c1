#include "app/auth/SignInConfirmationModel.h"

namespace folivar {

SignInConfirmationModel::SignInConfirmationModel(std::shared_ptr<AppState> appState) : appState_(std::move(appState)) {}

std::string SignInConfirmationModel::heading() const {
    const auto& user = appState_->signInToConfirm();
    if (!user) return {};
    return "Sign in as " + user->email + "?";
}

std::string SignInConfirmationModel::body() const {
    const auto& user = appState_->signInToConfirm();
    if (!user) return {};
    const auto& current = appState_->currentUser();
    if (current && current->id != user->id) {
        return "You are signed in as " + current->email + ". Signing in switches to " + user->email +
               ", and what you create from then on syncs with that account.";
    }
    return "A sign-in link for " + user->email +
           " was opened, but this sign-in was not started here. Sign in only if you started it yourself: what you "
           "create from then on syncs with that account.";
}

}  // namespace folivar
