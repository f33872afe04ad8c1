#include "app/auth/MergeDataPromptModel.h"

namespace folivar {

MergeDataPromptModel::MergeDataPromptModel(std::shared_ptr<AppState> appState)
    : appState_(std::move(appState)), shown_(appState_->pendingLoginUser()) {}

std::optional<std::string> MergeDataPromptModel::signedInAs() const {
    if (!shown_) return std::nullopt;
    return "Signed in as " + shown_->email;
}

Task<void> MergeDataPromptModel::choose(std::shared_ptr<AppState> appState, std::optional<AuthUser> shown,
                                        bool mergeAnonymous) {
    if (!shown) co_return;
    co_await appState->answerMergePrompt(std::move(*shown), mergeAnonymous);
}

}  // namespace folivar
