/*
 * Copies a store's fields into the form and, on save, writes them back step by step through the
 * session's StoreManager. The form's values are taken when the save starts, so later typing does
 * not reach the running save. A failure clears isSaving_ to allow another try; after a success it
 * stays set while the sheet closes.
 */
#include "app/settings/EditStoreSheetModel.h"

#include "app/ErrorText.h"
#include "app/OnCore.h"

namespace folivar {

std::shared_ptr<EditStoreSheetModel> EditStoreSheetModel::create(std::shared_ptr<AppState> appState, StoreMetadata store,
                                                                 std::function<void(bool)> setPresented) {
    // The constructor is private, so std::make_shared cannot call it. The shared_ptr owner is
    // needed by shared_from_this in saveChanges.
    return std::shared_ptr<EditStoreSheetModel>(
        new EditStoreSheetModel(std::move(appState), std::move(store), std::move(setPresented)));
}

EditStoreSheetModel::EditStoreSheetModel(std::shared_ptr<AppState> appState, StoreMetadata store,
                                         std::function<void(bool)> setPresented)
    : appState_(std::move(appState)), store_(std::move(store)), setPresented_(std::move(setPresented)) {}

void EditStoreSheetModel::appeared() {
    form_.name = store_.name;
    form_.tagsText = StoreForm::textFromTags(store_.tags);
    form_.isOfflineOnly = store_.isOfflineOnly;
    changed_.emit();
}

void EditStoreSheetModel::saveChanges() {
    // Set before the signal, so isActionEnabled() is already false when listeners ask.
    isSaving_ = true;
    form_.errorMessage.reset();
    changed_.emit();
    appState_->startTask(runSave(shared_from_this(), form_.trimmedName(), form_.tags(), form_.isOfflineOnly));
}

Task<void> EditStoreSheetModel::runSave(std::shared_ptr<EditStoreSheetModel> self, std::string name,
                                        std::set<std::string> tags, bool isOfflineOnly) {
    const std::shared_ptr<AppState> appState = self->appState_;
    const std::string storeId = self->store_.id;
    std::shared_ptr<StoreManager> storeManager = appState->storeManager();
    const auto core = appState->coreExecutor();
    std::optional<std::string> failure;
    if (storeManager) {
        // store_ keeps the old name after a partial failure. If "Home" was renamed to "Work" and
        // the tags step threw, the next save compares "Work" with "Home" and sends the rename
        // again.
        try {
            // The name the store had when the sheet opened decides whether it is renamed.
            if (name != self->store_.name) co_await onCore(core, storeManager->updateStoreName(storeId, name));
            co_await onCore(core, storeManager->updateStoreTags(storeId, std::move(tags)));
            co_await onCore(core, storeManager->updateStoreOfflineOnly(storeId, isOfflineOnly));
        } catch (const std::exception& error) {
            failure = "Failed to save changes: " + errorMessage(error);
        }
    }
    if (!storeManager || failure) {
        // Without a session nothing is written and the sheet stays open, ready to try again.
        self->isSaving_ = false;
        // Empty when there was no session, so no caption is set in that case.
        self->form_.errorMessage = failure;
        self->changed_.emit();
        co_return;
    }
    // Awaited first, so the sheet closes only once the reload has finished.
    co_await appState->refreshStores();
    self->setPresented_(false);
}

}  // namespace folivar
