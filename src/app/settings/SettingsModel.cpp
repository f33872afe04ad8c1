/*
 * Joins AppState's stores with their counts and sync statuses into rows, and holds what the page
 * presents, each value with a signal emitted after it is stored. A deletion goes from
 * requestDelete to cancelDelete or confirmDelete; once confirmed, it runs in a task with its own
 * copy of the store.
 */
#include "app/settings/SettingsModel.h"

#include "app/ErrorText.h"
#include "app/OnCore.h"
#include "platform/Log.h"

namespace folivar {

std::shared_ptr<SettingsModel> SettingsModel::create(std::shared_ptr<AppState> appState) {
    // confirmDelete relies on this shared_ptr owner: without one weak_from_this would be empty and
    // the chosen store would never be cleared.
    return std::shared_ptr<SettingsModel>(new SettingsModel(std::move(appState)));
}

SettingsModel::SettingsModel(std::shared_ptr<AppState> appState) : appState_(std::move(appState)) {}

std::vector<SettingsModel::StoreRow> SettingsModel::rows() const {
    std::vector<StoreRow> rows;
    for (const StoreMetadata& store : appState_->stores()) {
        StoreRow row{store};
        auto count = appState_->storeItemCounts().find(store.id);
        if (count != appState_->storeItemCounts().end()) row.itemCount = count->second;
        auto status = appState_->storeSyncStatuses().find(store.id);
        if (status != appState_->storeSyncStatuses().end()) row.syncStatus = status->second;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<SettingsModel::MenuItem> SettingsModel::menuItems(const StoreMetadata& store) const {
    std::vector<MenuItem> items{MenuItem::editTags};
    // Sharing needs a current user and a store that is not offline-only; otherwise the menu is
    // editTags, divider, deleteStore.
    if (!store.isOfflineOnly && appState_->currentUser()) items.push_back(MenuItem::sharing);
    items.push_back(MenuItem::divider);
    items.push_back(MenuItem::deleteStore);
    return items;
}

void SettingsModel::pageAppeared() { appState_->startTask(appState_->refreshStores()); }

// Emits even when the value is unchanged, as the other setters do, so listeners must cope with a
// repeat.
void SettingsModel::setShowNewStoreSheet(bool value) {
    showNewStoreSheet_ = value;
    showNewStoreSheetChanged_.emit();
}

void SettingsModel::setStoreToEdit(std::optional<StoreMetadata> store) {
    storeToEdit_ = std::move(store);
    storeToEditChanged_.emit();
}

void SettingsModel::setStoreToShare(std::optional<StoreMetadata> store) {
    storeToShare_ = std::move(store);
    storeToShareChanged_.emit();
}

void SettingsModel::requestDelete(StoreMetadata store) {
    // The store goes first, so deleteAlertMessage() has a name to show when the flag's listeners
    // run.
    setStoreToDelete(std::move(store));
    setShowDeleteConfirmation(true);
}

std::optional<std::string> SettingsModel::deleteAlertMessage() const {
    if (!storeToDelete_) return std::nullopt;
    return "Are you sure you want to delete \"" + storeToDelete_->name +
           "\"? This will permanently delete all items in this store.";
}

void SettingsModel::cancelDelete() {
    // Until the next call the flag is still true while deleteAlertMessage() is already empty, so
    // listeners have to accept that state.
    setStoreToDelete(std::nullopt);
    setShowDeleteConfirmation(false);
}

void SettingsModel::confirmDelete() {
    // The store is copied into the task, so choosing another one later does not change what is
    // deleted.
    if (storeToDelete_) appState_->startTask(deleteStore(weak_from_this(), appState_, *storeToDelete_));
    setShowDeleteConfirmation(false);
}

void SettingsModel::setStoreToDelete(std::optional<StoreMetadata> store) {
    storeToDelete_ = std::move(store);
    storeToDeleteChanged_.emit();
}

void SettingsModel::setShowDeleteConfirmation(bool value) {
    showDeleteConfirmation_ = value;
    showDeleteConfirmationChanged_.emit();
}

Task<void> SettingsModel::deleteStore(std::weak_ptr<SettingsModel> weakModel, std::shared_ptr<AppState> appState,
                                      StoreMetadata store) {
    if (std::shared_ptr<StoreManager> storeManager = appState->storeManager()) {
        bool deleted = false;
        try {
            co_await onCore(appState->coreExecutor(), storeManager->deleteStore(store.id));
            deleted = true;
        } catch (const std::exception& error) {
            log("Settings", "Failed to delete store: " + errorDiagnostic(error));
        }
        // Kept outside the try, so an error in the reload is not logged as a failed deletion.
        if (deleted) co_await appState->refreshStores();
    }
    // Reached after a success, a caught failure or a missing session alike; if the model is gone
    // there is nothing to clear.
    if (auto model = weakModel.lock()) model->setStoreToDelete(std::nullopt);
}

}  // namespace folivar
