#include "app/auth/MergeDataPromptModel.h"

namespace folivar {

MergeDataPromptModel::MergeDataPromptModel(std::shared_ptr<AppState> appState) : appState_(std::move(appState)) {}

std::optional<std::string> MergeDataPromptModel::signedInAs() const {
    const auto& user = appState_->pendingLoginUser();
    if (!user) return std::nullopt;
    return "Signed in as " + user->email;
}

Task<void> MergeDataPromptModel::choose(std::shared_ptr<AppState> appState, bool mergeAnonymous) {
    std::optional<AuthUser> user = appState->pendingLoginUser();
    if (!user) co_return;
    co_await appState->answerMergePrompt(*user, mergeAnonymous);
}

}  // namespace folivar
