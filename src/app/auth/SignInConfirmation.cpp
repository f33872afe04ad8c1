/*
 * Shows the sign-in question as a dialog and turns the user's answer into a call on the model.
 * follow() compares the model's waiting callback with shown_ and opens, keeps or closes the
 * dialog. A new dialog waits for its first painted frame, then for a timer, before "Sign In" is
 * enabled. An answer comes either from the dialog's response signal or from a press and release
 * seen by a hook on surface events. Both paths clear the dialog's state before they start the
 * sign-in, so one dialog gives at most one answer.
 */
#include "app/auth/SignInConfirmation.h"

#include <glibmm/main.h>

#include <string>

namespace folivar {

namespace {

// A label that shows a claim of the token as data: one line of text, wrapped only where the
// window is too narrow for it, never read as markup.
GtkWidget* claimLabel(const std::string& text, const char* name) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_widget_set_name(label, name);
    // Wrapping by word first and by character where a word does not fit keeps a long unbroken
    // e-mail or id from forcing the dialog wider.
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_widget_add_css_class(label, "heading");
    return label;
}

GtkWidget* captionLabel(const char* text) {
    GtkWidget* caption = gtk_label_new(text);
    gtk_widget_add_css_class(caption, "dim-label");
    gtk_widget_add_css_class(caption, "caption");
    return caption;
}

// The account under the question, each claim under a caption of its own: its e-mail, and its id
// where the e-mail alone would pass for the signed-in account's.
GtkWidget* accountBox(const SignInConfirmationModel& model) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_box_append(GTK_BOX(box), captionLabel("Account"));
    gtk_box_append(GTK_BOX(box), claimLabel(model.accountEmail(), "sign-in-account-email"));
    if (std::optional<std::string> id = model.accountId()) {
        gtk_box_append(GTK_BOX(box), captionLabel("Account ID"));
        gtk_box_append(GTK_BOX(box), claimLabel(*id, "sign-in-account-id"));
    }
    return box;
}

// The "Sign In" button drawn in the dialog (its responses are laid out twice, one layout shown).
GtkWidget* shownSignInButton(GtkWidget* root) {
    // The label alone does not tell the two layouts' buttons apart. Only the one in the layout on
    // show is mapped, and its bounds are the ones a click can be measured against.
    if (GTK_IS_BUTTON(root) && gtk_widget_get_mapped(root)) {
        const char* label = gtk_button_get_label(GTK_BUTTON(root));
        if (label && std::string(label) == SignInConfirmationModel::signInLabel) return root;
    }
    for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child)) {
        if (GtkWidget* found = shownSignInButton(child)) return found;
    }
    return nullptr;
}

}  // namespace

// appState_ is declared before model_, so it takes its copy of the pointer before the parameter is
// moved into the model.
SignInConfirmation::SignInConfirmation(std::shared_ptr<AppState> appState, Gtk::Window& parent)
    : appState_(appState), parent_(parent), model_(std::move(appState)) {
    // An emission hook sees the event signal of every surface in the process, not just the
    // dialog's, so onSurfaceEvent has to filter. It lasts as long as this object, whether or not a
    // dialog is open.
    surfaceEventHook_ = g_signal_add_emission_hook(g_signal_lookup("event", GDK_TYPE_SURFACE), 0,
                                                   &SignInConfirmation::onSurfaceEvent, this, nullptr);
}

SignInConfirmation::~SignInConfirmation() {
    // The hook holds a bare pointer to this object, so it must be removed before the object is
    // gone.
    g_signal_remove_emission_hook(g_signal_lookup("event", GDK_TYPE_SURFACE), surfaceEventHook_);
    close();
}

void SignInConfirmation::follow() {
    if (model_.isAsking()) present();
    else close();
}

void SignInConfirmation::present() {
    // Calling follow() again for the same question leaves the dialog alone, which also keeps its
    // guard from starting over.
    if (dialog_ && shown_ == model_.question()) return;
    // Another callback waits now: the dialog that asked about the old one goes rather than
    // changing its texts, or the token behind its "Sign In", under the user's pointer.
    close();
    GtkWidget* dialog = adw_message_dialog_new(parent_.gobj(), SignInConfirmationModel::heading, model_.body().c_str());
    gtk_widget_set_name(dialog, "sign-in-confirmation");
    adw_message_dialog_set_extra_child(ADW_MESSAGE_DIALOG(dialog), accountBox(model_));
    adw_message_dialog_add_responses(ADW_MESSAGE_DIALOG(dialog), "cancel", SignInConfirmationModel::cancelLabel,
                                     "sign-in", SignInConfirmationModel::signInLabel, nullptr);
    adw_message_dialog_set_response_appearance(ADW_MESSAGE_DIALOG(dialog), "sign-in", ADW_RESPONSE_SUGGESTED);
    adw_message_dialog_set_response_enabled(ADW_MESSAGE_DIALOG(dialog), "sign-in", FALSE);
    // Nothing is signed in by a key press alone.
    adw_message_dialog_set_default_response(ADW_MESSAGE_DIALOG(dialog), "cancel");
    // Escape and the window's close button arrive in onResponse as "cancel", so dismissing the
    // dialog drops the waiting callback too.
    adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(dialog), "cancel");
    g_signal_connect(dialog, "response", G_CALLBACK(&SignInConfirmation::onResponse), this);
    dialog_ = dialog;
    shown_ = model_.question();
    gtk_window_present(GTK_WINDOW(dialog));
    GdkFrameClock* clock = gtk_widget_get_frame_clock(dialog);
    // Without a frame clock there is no first frame to wait for, so the guard starts at once;
    // otherwise "Sign In" would stay disabled for good.
    if (!clock) {
        startGuard();
        return;
    }
    // The reference keeps the clock alive until the handler is disconnected, even if the dialog
    // lets go of it earlier.
    firstFrameClock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
    firstFrameHandler_ = g_signal_connect(clock, "after-paint", G_CALLBACK(&SignInConfirmation::onFirstFrame), this);
}

void SignInConfirmation::onFirstFrame(GdkFrameClock*, gpointer self) {
    auto* confirmation = static_cast<SignInConfirmation*>(self);
    // The clock emits after-paint for every frame, so the handler is removed at the first one;
    // otherwise each frame would start another timer.
    confirmation->stopWaitingForFirstFrame();
    confirmation->startGuard();
}

void SignInConfirmation::stopWaitingForFirstFrame() {
    // firstFrameClock_ is set only while the handler is connected, so this can be called from any
    // state and a second call does nothing.
    if (!firstFrameClock_) return;
    g_signal_handler_disconnect(firstFrameClock_, firstFrameHandler_);
    g_object_unref(firstFrameClock_);
    firstFrameClock_ = nullptr;
    firstFrameHandler_ = 0;
}

void SignInConfirmation::startGuard() {
    const auto delay = static_cast<unsigned>(SignInConfirmationModel::signInEnabledAfter.count());
    // Returning false makes the timer run once. The connection is kept so that close() and
    // onResponse() can stop a timer meant for a dialog that has gone.
    enableSignIn_ = Glib::signal_timeout().connect(
        [this] {
            enableSignIn();
            return false;
        },
        delay);
}

void SignInConfirmation::enableSignIn() {
    if (!dialog_) return;
    adw_message_dialog_set_response_enabled(ADW_MESSAGE_DIALOG(dialog_), "sign-in", TRUE);
    signInEnabled_ = true;
}

gboolean SignInConfirmation::onSurfaceEvent(GSignalInvocationHint*, guint count, const GValue* values, gpointer self) {
    auto* confirmation = static_cast<SignInConfirmation*>(self);
    // Returning TRUE keeps the hook installed; FALSE would remove it after this event. The values
    // are the signal's instance, the surface, followed by its argument, the event.
    if (count < 2 || !confirmation->dialog_) return TRUE;
    auto* surface = static_cast<GdkSurface*>(g_value_get_object(&values[0]));
    if (surface != gtk_native_get_surface(GTK_NATIVE(confirmation->dialog_))) return TRUE;
    confirmation->followPointer(static_cast<GdkEvent*>(g_value_peek_pointer(&values[1])));
    return TRUE;
}

void SignInConfirmation::followPointer(GdkEvent* event) {
    const GdkEventType type = gdk_event_get_event_type(event);
    if ((type != GDK_BUTTON_PRESS && type != GDK_BUTTON_RELEASE) || gdk_button_event_get_button(event) != GDK_BUTTON_PRIMARY) {
        return;
    }
    // The button must be enabled at the press and at the release. With the 1000 ms guard, a press
    // at 900 ms and a release at 1100 ms leave pressedOnSignIn_ false, so they do not count as a
    // click.
    const bool within = signInEnabled_ && isWithinSignIn(event);
    if (type == GDK_BUTTON_PRESS) {
        pressedOnSignIn_ = within;
        return;
    }
    const bool clicked = pressedOnSignIn_ && within;
    pressedOnSignIn_ = false;
    if (!clicked || !shown_) return;
    // The idle callback runs after GTK has handled this release, so by then a button that took the
    // click has already run onResponse. The question is captured by value because shown_ may be
    // empty or name another callback by that time.
    answerClick_ = Glib::signal_idle().connect([this, question = *shown_] {
        answerUnansweredClick(question);
        return false;
    });
}

bool SignInConfirmation::isWithinSignIn(GdkEvent* event) const {
    GtkWidget* button = shownSignInButton(dialog_);
    graphene_rect_t bounds;
    if (!button || !gtk_widget_compute_bounds(button, dialog_, &bounds)) return false;
    double surfaceX = 0;
    double surfaceY = 0;
    // Event positions count from the surface's corner, while the bounds count from the dialog
    // widget, which sits further in when the surface includes a shadow. With an offset of (20,
    // 20), an event at (120, 80) is tested as (100, 60).
    gtk_native_get_surface_transform(GTK_NATIVE(dialog_), &surfaceX, &surfaceY);
    double x = 0;
    double y = 0;
    if (!gdk_event_get_position(event, &x, &y)) return false;
    const graphene_point_t point = GRAPHENE_POINT_INIT(static_cast<float>(x - surfaceX), static_cast<float>(y - surfaceY));
    return graphene_rect_contains_point(&bounds, &point);
}

void SignInConfirmation::answerUnansweredClick(std::uint64_t question) {
    // The button answered the click itself: its dialog is gone, or another one asks.
    if (!dialog_ || shown_ != question || !signInEnabled_) return;
    // The dialog is closed first, so a late response from it cannot answer a second time. question
    // is a copy and outlasts the reset of shown_.
    close();
    appState_->startTask(model_.signIn(question));
}

void SignInConfirmation::close() {
    stopWaitingForFirstFrame();
    enableSignIn_.disconnect();
    answerClick_.disconnect();
    signInEnabled_ = false;
    pressedOnSignIn_ = false;
    shown_.reset();
    if (!dialog_) return;
    // dialog_ is cleared and the handlers are disconnected before the window is destroyed, so its
    // destruction cannot reach onResponse and cancel a callback that is still waiting, such as the
    // newer one present() is about to ask about.
    GtkWidget* dialog = dialog_;
    dialog_ = nullptr;
    g_signal_handlers_disconnect_by_data(dialog, this);
    gtk_window_destroy(GTK_WINDOW(dialog));
}

void SignInConfirmation::onResponse(AdwMessageDialog* dialog, const char* response, gpointer self) {
    auto* confirmation = static_cast<SignInConfirmation*>(self);
    // Handlers are disconnected from a dialog that was replaced, so this is the open one. It
    // closes itself after a response.
    std::optional<std::uint64_t> shown = confirmation->shown_;
    // The state is cleared before the model is called, so a follow() that results from the answer
    // finds no open dialog. The number is copied out first because signIn() needs it.
    confirmation->shown_.reset();
    confirmation->stopWaitingForFirstFrame();
    confirmation->enableSignIn_.disconnect();
    confirmation->signInEnabled_ = false;
    if (confirmation->dialog_ == GTK_WIDGET(dialog)) confirmation->dialog_ = nullptr;
    if (std::string(response) == "sign-in" && shown) {
        confirmation->appState_->startTask(confirmation->model_.signIn(*shown));
    } else {
        confirmation->model_.cancel();
    }
}

}  // namespace folivar
