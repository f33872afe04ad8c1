/*
 * Turns the shared AppState into what the sidebar shows and forwards the user's choices back to
 * it. Only the pending deletion and the new-view sheet flag are kept here; rows, banner and badge
 * are computed anew on each call. A deletion goes from requestDelete() through the alert to
 * confirmDelete() or cancelDelete().
 */
#include "app/SidebarModel.h"

#include <algorithm>

namespace folivar {

SidebarModel::SidebarModel(std::shared_ptr<AppState> appState) : appState_(std::move(appState)) {
    // The lambda captures a bare `this`, which sigc::trackable does not follow, so the destructor
    // has to disconnect it.
    selectionWatcher_ = appState_->selectedViewIdChanged().connect([this] {
        if (appState_->selectedViewId()) appState_->setShowSettings(false);
    });
}

SidebarModel::~SidebarModel() { selectionWatcher_.disconnect(); }

std::vector<SidebarModel::Row> SidebarModel::rows() const {
    std::vector<Row> rows;
    const auto& apps = appState_->apps();
    for (const ViewConfiguration& view : appState_->views()) {
        auto app = std::find_if(apps.begin(), apps.end(), [&](const AppManifest& a) { return a.id == view.appId; });
        rows.push_back({view, app == apps.end() ? std::nullopt : std::optional<AppManifest>(*app)});
    }
    return rows;
}

void SidebarModel::selectView(std::optional<std::string> viewId) { appState_->setSelectedViewId(std::move(viewId)); }

void SidebarModel::openSettings() {
    appState_->setShowSettings(true);
    // Clearing the selection emits an empty id, which the watcher ignores, so the page just opened
    // stays open.
    appState_->setSelectedViewId(std::nullopt);
}

bool SidebarModel::showsLoginBanner() const { return !appState_->currentUser(); }

std::optional<std::string> SidebarModel::updateBadge() const {
    if (appState_->availableUpdates().empty()) return std::nullopt;
    return std::to_string(appState_->availableUpdates().size());
}

void SidebarModel::requestDelete(ViewConfiguration view) { setViewToDelete(std::move(view)); }

std::string SidebarModel::deleteAlertMessage() const {
    if (!viewToDelete_) return "";
    return "Are you sure you want to delete \"" + viewToDelete_->name + "\"? This action cannot be undone.";
}

void SidebarModel::cancelDelete() { setViewToDelete(std::nullopt); }

void SidebarModel::confirmDelete() {
    // The id is read before setViewToDelete() clears the view it belongs to.
    if (viewToDelete_) appState_->startTask(appState_->deleteView(viewToDelete_->id));
    setViewToDelete(std::nullopt);
}

void SidebarModel::setShowingNewViewSheet(bool value) {
    showingNewViewSheet_ = value;
    showingNewViewSheetChanged_.emit();
}

void SidebarModel::setViewToDelete(std::optional<ViewConfiguration> view) {
    viewToDelete_ = std::move(view);
    viewToDeleteChanged_.emit();
}

}  // namespace folivar
