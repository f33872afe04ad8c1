#pragma once

#include "app/auth/SignInConfirmationModel.h"

#include <adwaita.h>
#include <gtkmm/window.h>

#include <memory>
#include <optional>

namespace folivar {

// The dialog (an AdwMessageDialog) that asks before a sign-in callback the user may not have
// started signs in. follow() presents it over `parent` while AppState::signInToConfirm() holds
// an account and closes it once nothing waits. A dialog names one account for its whole life:
// when a newer callback replaces the waiting one, that dialog closes and a new one asks, its
// "Sign In" answering only after SignInConfirmationModel::signInEnabledAfter, and each
// dialog's "Sign In" signs in only the account it named. Closing it otherwise counts as "Cancel".
class SignInConfirmation {
public:
    SignInConfirmation(std::shared_ptr<AppState> appState, Gtk::Window& parent);
    ~SignInConfirmation();
    SignInConfirmation(const SignInConfirmation&) = delete;
    SignInConfirmation& operator=(const SignInConfirmation&) = delete;

    void follow();

private:
    void present();
    void close();
    static void onResponse(AdwMessageDialog* dialog, const char* response, gpointer self);

    std::shared_ptr<AppState> appState_;
    Gtk::Window& parent_;
    SignInConfirmationModel model_;
    GtkWidget* dialog_ = nullptr;
    // The account the open dialog names.
    std::optional<AuthUser> shown_;
    sigc::connection enableSignIn_;
};

}  // namespace folivar
