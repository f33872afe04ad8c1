/*
 * Creates a store from the form's values in a task, then either reloads the stores and closes the
 * sheet or puts the failure into the form. isCreating_ brackets that work and keeps the action
 * disabled meanwhile.
 */
#include "app/settings/NewStoreSheetModel.h"

#include "app/ErrorText.h"
#include "app/OnCore.h"

namespace folivar {

std::shared_ptr<NewStoreSheetModel> NewStoreSheetModel::create(std::shared_ptr<AppState> appState,
                                                               std::function<void(bool)> setPresented) {
    // std::make_shared cannot call the private constructor, hence the plain new.
    return std::shared_ptr<NewStoreSheetModel>(new NewStoreSheetModel(std::move(appState), std::move(setPresented)));
}

NewStoreSheetModel::NewStoreSheetModel(std::shared_ptr<AppState> appState, std::function<void(bool)> setPresented)
    : appState_(std::move(appState)), setPresented_(std::move(setPresented)) {}

void NewStoreSheetModel::createStore() {
    isCreating_ = true;
    form_.errorMessage.reset();
    changed_.emit();
    // Name, tags and setting go in by value, so typing during the creation does not change what is
    // written.
    appState_->startTask(runCreation(shared_from_this(), form_.trimmedName(), form_.tags(), form_.isOfflineOnly));
}

Task<void> NewStoreSheetModel::runCreation(std::shared_ptr<NewStoreSheetModel> self, std::string name,
                                           std::set<std::string> tags, bool isOfflineOnly) {
    const std::shared_ptr<AppState> appState = self->appState_;
    std::shared_ptr<StoreManager> storeManager = appState->storeManager();
    std::optional<std::string> failure;
    if (storeManager) {
        try {
            // The await sits inside the try, so an exception it rethrows ends up as the caption.
            co_await onCore(appState->coreExecutor(),
                            storeManager->createStore(std::move(name), std::move(tags), isOfflineOnly));
        } catch (const std::exception& error) {
            failure = "Failed to create store: " + errorMessage(error);
        }
    }
    if (!storeManager || failure) {
        // Without a session nothing is written and the sheet stays open, ready to try again.
        self->isCreating_ = false;
        self->form_.errorMessage = failure;
        self->changed_.emit();
        co_return;
    }
    // isCreating_ is still true here, so a second press during the reload cannot create the store
    // twice.
    co_await appState->refreshStores();
    self->setPresented_(false);
}

}  // namespace folivar
