#include "app/auth/SignInConfirmation.h"

#include <glibmm/main.h>

#include <string>

namespace folivar {

SignInConfirmation::SignInConfirmation(std::shared_ptr<AppState> appState, Gtk::Window& parent)
    : appState_(appState), parent_(parent), model_(std::move(appState)) {}

SignInConfirmation::~SignInConfirmation() { close(); }

void SignInConfirmation::follow() {
    if (model_.isAsking()) present();
    else close();
}

void SignInConfirmation::present() {
    const std::optional<AuthUser>& waiting = appState_->signInToConfirm();
    if (dialog_ && shown_ == waiting) return;
    // Another account waits now: the dialog that named the old one goes rather than changing its
    // texts under the user's pointer.
    close();
    GtkWidget* dialog = adw_message_dialog_new(parent_.gobj(), model_.heading().c_str(), model_.body().c_str());
    gtk_widget_set_name(dialog, "sign-in-confirmation");
    adw_message_dialog_add_responses(ADW_MESSAGE_DIALOG(dialog), "cancel", SignInConfirmationModel::cancelLabel,
                                     "sign-in", SignInConfirmationModel::signInLabel, nullptr);
    adw_message_dialog_set_response_appearance(ADW_MESSAGE_DIALOG(dialog), "sign-in", ADW_RESPONSE_SUGGESTED);
    adw_message_dialog_set_response_enabled(ADW_MESSAGE_DIALOG(dialog), "sign-in", FALSE);
    // Nothing is signed in by a key press alone.
    adw_message_dialog_set_default_response(ADW_MESSAGE_DIALOG(dialog), "cancel");
    adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(dialog), "cancel");
    g_signal_connect(dialog, "response", G_CALLBACK(&SignInConfirmation::onResponse), this);
    dialog_ = dialog;
    shown_ = waiting;
    const auto delay = static_cast<unsigned>(SignInConfirmationModel::signInEnabledAfter.count());
    enableSignIn_ = Glib::signal_timeout().connect(
        [this] {
            if (dialog_) adw_message_dialog_set_response_enabled(ADW_MESSAGE_DIALOG(dialog_), "sign-in", TRUE);
            return false;
        },
        delay);
    gtk_window_present(GTK_WINDOW(dialog));
}

void SignInConfirmation::close() {
    enableSignIn_.disconnect();
    shown_.reset();
    if (!dialog_) return;
    GtkWidget* dialog = dialog_;
    dialog_ = nullptr;
    g_signal_handlers_disconnect_by_data(dialog, this);
    gtk_window_destroy(GTK_WINDOW(dialog));
}

void SignInConfirmation::onResponse(AdwMessageDialog* dialog, const char* response, gpointer self) {
    auto* confirmation = static_cast<SignInConfirmation*>(self);
    // Handlers are disconnected from a dialog that was replaced, so this is the open one. It
    // closes itself after a response.
    std::optional<AuthUser> shown = std::move(confirmation->shown_);
    confirmation->enableSignIn_.disconnect();
    if (confirmation->dialog_ == GTK_WIDGET(dialog)) confirmation->dialog_ = nullptr;
    if (std::string(response) == "sign-in" && shown) {
        confirmation->appState_->startTask(confirmation->model_.signIn(std::move(*shown)));
    } else {
        confirmation->model_.cancel();
    }
}

}  // namespace folivar
