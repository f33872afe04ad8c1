#include "app/auth/SignInConfirmation.h"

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
    if (dialog_) {
        // A newer callback took the waiting one's place: the same dialog names its account.
        adw_message_dialog_set_heading(ADW_MESSAGE_DIALOG(dialog_), model_.heading().c_str());
        adw_message_dialog_set_body(ADW_MESSAGE_DIALOG(dialog_), model_.body().c_str());
        return;
    }
    GtkWidget* dialog = adw_message_dialog_new(parent_.gobj(), model_.heading().c_str(), model_.body().c_str());
    gtk_widget_set_name(dialog, "sign-in-confirmation");
    adw_message_dialog_add_responses(ADW_MESSAGE_DIALOG(dialog), "cancel", SignInConfirmationModel::cancelLabel,
                                     "sign-in", SignInConfirmationModel::signInLabel, nullptr);
    adw_message_dialog_set_response_appearance(ADW_MESSAGE_DIALOG(dialog), "sign-in", ADW_RESPONSE_SUGGESTED);
    // Nothing is signed in by a key press alone.
    adw_message_dialog_set_default_response(ADW_MESSAGE_DIALOG(dialog), "cancel");
    adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(dialog), "cancel");
    g_signal_connect(dialog, "response", G_CALLBACK(&SignInConfirmation::onResponse), this);
    dialog_ = dialog;
    gtk_window_present(GTK_WINDOW(dialog));
}

void SignInConfirmation::close() {
    if (!dialog_) return;
    GtkWidget* dialog = dialog_;
    dialog_ = nullptr;
    g_signal_handlers_disconnect_by_data(dialog, this);
    gtk_window_destroy(GTK_WINDOW(dialog));
}

void SignInConfirmation::onResponse(AdwMessageDialog* dialog, const char* response, gpointer self) {
    auto* confirmation = static_cast<SignInConfirmation*>(self);
    // The dialog closes itself after a response.
    if (confirmation->dialog_ == GTK_WIDGET(dialog)) confirmation->dialog_ = nullptr;
    if (std::string(response) == "sign-in") {
        confirmation->appState_->startTask(confirmation->model_.signIn());
    } else {
        confirmation->model_.cancel();
    }
}

}  // namespace folivar
