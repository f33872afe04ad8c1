#pragma once

#include "app/AppState.h"

#include <memory>
#include <optional>
#include <string>

namespace folivar {

// The question asked at a user's first sign-in on this machine while data made without an
// account exists: copy that data into the account, or start fresh. The answer completes the
// sign-in that AppState holds back for it (pendingLoginUser).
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

    // "Signed in as <e-mail>" while a sign-in waits for the answer; none otherwise. It names the
    // sign-in waiting now: AppState::pendingLoginUserChanged() tells when that changes.
    std::optional<std::string> signedInAs() const;

    // The two buttons: complete the waiting sign-in without or with the anonymous data. Without
    // a waiting sign-in they do nothing; a newer sign-in that took the waiting one's place while
    // the answer was on its way gets no answer from it.
    Task<void> startFresh() const { return choose(appState_, false); }
    Task<void> mergeMyData() const { return choose(appState_, true); }

private:
    static Task<void> choose(std::shared_ptr<AppState> appState, bool mergeAnonymous);

    std::shared_ptr<AppState> appState_;
};

}  // namespace folivar
