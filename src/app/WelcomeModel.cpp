/*
 * Derives the welcome texts from whether any app is installed, asking AppState on each call, so a
 * caller must read them again when the app list changes.
 */
#include "app/WelcomeModel.h"

namespace folivar {

WelcomeModel::WelcomeModel(std::shared_ptr<AppState> appState) : appState_(std::move(appState)) {}

bool WelcomeModel::hasApps() const { return !appState_->apps().empty(); }

std::string WelcomeModel::message() const {
    return hasApps() ? "Select a view from the sidebar or create a new one." : "No apps installed";
}

std::string WelcomeModel::hint() const { return hasApps() ? "" : "Add apps to the Apps folder to get started."; }

void WelcomeModel::setShowingNewViewSheet(bool value) {
    showingNewViewSheet_ = value;
    showingNewViewSheetChanged_.emit();
}

}  // namespace folivar
