#pragma once

#include "app/auth/SignInConfirmationModel.h"

#include <adwaita.h>
#include <gtkmm/window.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace folivar {

// The dialog (an AdwMessageDialog) that asks before a sign-in callback the user may not have
// started signs in. follow() presents it over `parent` while AppState::signInToConfirm() holds
// an account and closes it once nothing waits. Its heading and body are fixed texts; the
// account is shown under them, in labels of its own. A dialog asks about one callback for its
// whole life: when a newer callback replaces the waiting one (even another token of the same
// account), that dialog closes and a new one asks, its "Sign In" answering only after
// SignInConfirmationModel::signInEnabledAfter, and each dialog's "Sign In" stores only the
// token it asked about. Closing it otherwise counts as "Cancel".
class SignInConfirmation {
public:
    SignInConfirmation(std::shared_ptr<AppState> appState, Gtk::Window& parent);
    ~SignInConfirmation();
    SignInConfirmation(const SignInConfirmation&) = delete;
    SignInConfirmation& operator=(const SignInConfirmation&) = delete;

    void follow();

private:
    void present();
    // The guard counts from the dialog's first frame on screen: drawing a new window's first
    // frame can itself take about a second.
    void startGuard();
    void stopWaitingForFirstFrame();
    void enableSignIn();
    void close();
    static void onFirstFrame(GdkFrameClock* clock, gpointer self);
    static void onResponse(AdwMessageDialog* dialog, const char* response, gpointer self);
    // GTK hands a press to the widget it found under the pointer at the pointer's last motion or
    // crossing. A click given as the dialog's window came on screen (before its first frame)
    // leaves GTK with no widget under a pointer that then rests there, and GTK drops every
    // press until the pointer moves. These see the dialog's pointer events before GTK does: a
    // press and a release within the enabled "Sign In" that the button did not answer (checked
    // once GTK has handled the release) answer for it.
    static gboolean onSurfaceEvent(GSignalInvocationHint* hint, guint count, const GValue* values, gpointer self);
    void followPointer(GdkEvent* event);
    bool isWithinSignIn(GdkEvent* event) const;
    void answerUnansweredClick(std::uint64_t question);

    std::shared_ptr<AppState> appState_;
    Gtk::Window& parent_;
    SignInConfirmationModel model_;
    GtkWidget* dialog_ = nullptr;
    // The callback the open dialog asks about (AppState::signInToConfirmNumber()).
    std::optional<std::uint64_t> shown_;
    // The open dialog's frame clock while its first frame is awaited.
    GdkFrameClock* firstFrameClock_ = nullptr;
    gulong firstFrameHandler_ = 0;
    sigc::connection enableSignIn_;
    bool signInEnabled_ = false;
    // A primary press began within the enabled "Sign In".
    bool pressedOnSignIn_ = false;
    gulong surfaceEventHook_ = 0;
    sigc::connection answerClick_;
};

}  // namespace folivar
