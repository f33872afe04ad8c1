/*
 * Chooses the texts for the sign-in question by comparing the waiting account with the signed-in
 * one. Both are read from AppState on each call and nothing is cached, so the texts describe
 * whatever waits at that moment. The e-mail and id pass through claimText::oneLine, while the body
 * is picked from fixed sentences.
 */
#include "app/auth/SignInConfirmationModel.h"

#include "app/auth/ClaimText.h"

namespace folivar {

SignInConfirmationModel::SignInConfirmationModel(std::shared_ptr<AppState> appState) : appState_(std::move(appState)) {}

std::string SignInConfirmationModel::body() const {
    const auto& user = appState_->signInToConfirm();
    if (!user) return {};
    const auto& current = appState_->currentUser();
    // This case must come before the next one, whose condition also holds for it: ids 7 and 9
    // under one e-mail differ in id as well.
    if (sharesTheSignedInEMail()) {
        return "This is another account than the one you are signed in with, under the same e-mail address. "
               "Signing in switches to it, and what you create from then on syncs with that account.";
    }
    if (current && current->id != user->id) {
        return "You are signed in with another account. Signing in switches to the account below, and what you "
               "create from then on syncs with that account.";
    }
    return "A sign-in link was opened, but this sign-in was not started here. Sign in only if you started it "
           "yourself: what you create from then on syncs with the account below.";
}

std::string SignInConfirmationModel::accountEmail() const {
    const auto& user = appState_->signInToConfirm();
    if (!user) return {};
    return claimText::oneLine(user->email);
}

std::optional<std::string> SignInConfirmationModel::accountId() const {
    if (!sharesTheSignedInEMail()) return std::nullopt;
    // The check above is true only when an account waits, so the dereference needs no test of its
    // own.
    return claimText::oneLine(appState_->signInToConfirm()->id);
}

bool SignInConfirmationModel::sharesTheSignedInEMail() const {
    const auto& user = appState_->signInToConfirm();
    const auto& current = appState_->currentUser();
    return user && current && current->id != user->id &&
           claimText::oneLine(current->email) == claimText::oneLine(user->email);
}

}  // namespace folivar
