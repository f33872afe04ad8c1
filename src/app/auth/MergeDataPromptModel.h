#pragma once

#include "app/AppState.h"

#include <memory>
#include <optional>
#include <string>

namespace folivar {

// The question asked at a user's first sign-in on this machine while data made without an
// account exists: copy that data into the account, or start fresh. A question names the sign-in
// that waited (AppState::pendingLoginUser) as it was made, for its whole life, and its answer
// completes that sign-in only while it still waits: a newer sign-in that took its place gets a
// question of its own.
class MergeDataPromptModel {
public:
    static constexpr const char* title = "Welcome!";
    static constexpr const char* heading = "You have existing data";
    static constexpr const char* explanation =
        "We found stores and data that you created before signing in. Would you like to merge this data into "
        "your account, or start fresh?";
    static constexpr const char* mergeNote =
        "If you choose to merge, your existing stores will be copied to your account and can sync across your "
        "devices.";
    static constexpr const char* startFreshLabel = "Start Fresh";
    static constexpr const char* mergeLabel = "Merge My Data";

    explicit MergeDataPromptModel(std::shared_ptr<AppState> appState);

    // The account the question names; none when nobody waited as it was made.
    const std::optional<AuthUser>& shown() const { return shown_; }
    // "Signed in as <e-mail>" of shown(); none without it.
    std::optional<std::string> signedInAs() const;

    // The two buttons: complete shown()'s sign-in without or with the anonymous data. Without
    // an account, or once another sign-in took its place, they do nothing.
    Task<void> startFresh() const { return choose(appState_, shown_, false); }
    Task<void> mergeMyData() const { return choose(appState_, shown_, true); }

private:
    static Task<void> choose(std::shared_ptr<AppState> appState, std::optional<AuthUser> shown, bool mergeAnonymous);

    std::shared_ptr<AppState> appState_;
    std::optional<AuthUser> shown_;
};

}  // namespace folivar
