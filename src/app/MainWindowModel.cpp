/*
 * Derives the detail screen and the merge prompt from AppState on each call, so there is no cached
 * answer to keep in step.
 */
#include "app/MainWindowModel.h"

namespace folivar {

MainWindowModel::MainWindowModel(std::shared_ptr<AppState> appState) : appState_(std::move(appState)) {}

std::string MainWindowModel::windowTitle(const std::string& instanceSuffix) {
    if (instanceSuffix.empty()) return "Folivar";
    return "Folivar (Instance " + instanceSuffix + ")";
}

MainWindowModel::Detail MainWindowModel::detail() const {
    if (appState_->showSettings()) return Detail::settings;
    // Any selected id counts; the view itself is not looked up here.
    if (appState_->selectedViewId()) return Detail::content;
    return Detail::welcome;
}

bool MainWindowModel::presentsMergePrompt() const { return appState_->isLoaded() && appState_->showMergePrompt(); }

}  // namespace folivar
