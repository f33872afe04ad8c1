#pragma once

#include "app/auth/SignInConfirmationModel.h"

#include <adwaita.h>
#include <gtkmm/window.h>

#include <memory>

namespace folivar {

// The dialog (an AdwMessageDialog) that asks before a sign-in callback the user may not have
// started signs in. follow() presents it over `parent` while AppState::signInToConfirm() holds
// an account, updates its texts when a newer callback replaces the waiting one, and closes it
// once nothing waits. Closing it otherwise counts as "Cancel".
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
};

}  // namespace folivar
