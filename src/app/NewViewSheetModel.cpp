/*
 * Holds the form's values, derives the write-store candidates from the selection expression, and
 * creates the view. Setters store a value and emit the change signal; an edited expression also
 * starts a task that fetches the store list on the core executor and filters it back on the main
 * one. Creation is a longer chain: store the view, notify listeners, push to sync, refresh the
 * views, select the new one, and close the sheet. Both tasks hold a shared_ptr to the model, so it
 * must be owned by one, which create() ensures.
 */
#include "app/NewViewSheetModel.h"

#include "app/ErrorText.h"
#include "app/OnCore.h"
#include "core/apps/StoreSelectionDSL.h"
#include "platform/Log.h"

#include <algorithm>
#include <set>

namespace folivar {

std::shared_ptr<NewViewSheetModel> NewViewSheetModel::create(std::shared_ptr<AppState> appState,
                                                             sigc::slot<void(bool)> isPresented) {
    // Uses new because std::make_shared cannot reach the private constructor.
    return std::shared_ptr<NewViewSheetModel>(new NewViewSheetModel(std::move(appState), std::move(isPresented)));
}

NewViewSheetModel::NewViewSheetModel(std::shared_ptr<AppState> appState, sigc::slot<void(bool)> isPresented)
    : appState_(std::move(appState)), isPresented_(std::move(isPresented)) {}

void NewViewSheetModel::setName(std::string value) {
    name_ = std::move(value);
    changed_.emit();
}

void NewViewSheetModel::setSelectedAppId(std::optional<std::string> value) {
    selectedAppId_ = std::move(value);
    changed_.emit();
}

void NewViewSheetModel::setStoreSelection(std::string value) {
    storeSelection_ = std::move(value);
    changed_.emit();
    updateAvailableStores();
}

void NewViewSheetModel::setWriteStoreId(std::optional<std::string> value) {
    writeStoreId_ = std::move(value);
    changed_.emit();
}

bool NewViewSheetModel::canCreate() const {
    // The store expression is not tested here. A name of blanks only counts as missing, since the
    // name is trimmed again before it is stored.
    return !StoreSelectionDSL::trimBlanks(name_).empty() && selectedAppId_ && writeStoreId_;
}

void NewViewSheetModel::appear() {
    // An app chosen earlier is kept; with no apps installed the selection stays empty and
    // canCreate() stays false.
    if (!selectedAppId_ && !appState_->apps().empty()) setSelectedAppId(appState_->apps().front().id);
    updateAvailableStores();
}

void NewViewSheetModel::cancel() { isPresented_(false); }

void NewViewSheetModel::updateAvailableStores() { appState_->startTask(recomputeAvailableStores(shared_from_this())); }

Task<void> NewViewSheetModel::recomputeAvailableStores(std::shared_ptr<NewViewSheetModel> self) {
    auto stores = self->appState_->storeManager();
    if (!stores) co_return;
    std::vector<StoreMetadata> listed;
    try {
        // The local `stores` keeps the manager alive while the core works. After the await the
        // coroutine is back on the main executor, where the form's fields may be changed.
        listed = co_await onCore(self->appState_->coreExecutor(), stores->listStoresForApp());
    } catch (const std::exception&) {
        // Without a store list the candidates stay as they were.
        co_return;
    }
    self->takeCandidates(listed);
}

void NewViewSheetModel::takeCandidates(const std::vector<StoreMetadata>& listed) {
    // The expression as it stands now, so that every task converges on the latest text.
    try {
        // Parsing and evaluation both finish before the old candidates are cleared, and an error
        // in either leads to the full list below.
        const auto selector = StoreSelectionDSL::parse(StoreSelectionDSL::trimBlanks(storeSelection_));
        const auto selected = StoreSelectionDSL::evaluate(selector, listed);
        const std::set<std::string> ids(selected.begin(), selected.end());
        availableStores_.clear();
        // Filtering `listed` keeps the order of the store list, whatever order the evaluation
        // returned the ids in.
        std::copy_if(listed.begin(), listed.end(), std::back_inserter(availableStores_),
                     [&](const StoreMetadata& store) { return ids.contains(store.id); });
    } catch (const StoreSelectionError&) {
        // An expression still being typed offers every store rather than an error.
        availableStores_ = listed;
    }
    auto isCandidate = [&](const StoreMetadata& store) { return store.id == writeStoreId_; };
    // A write store outside the candidates is dropped, and a sole candidate is then chosen. With
    // store a chosen, candidates {b} switch the choice to b, while {b, c} leave it empty and so
    // disable Create until the user picks one.
    if (writeStoreId_ && std::none_of(availableStores_.begin(), availableStores_.end(), isCandidate)) {
        writeStoreId_.reset();
    }
    if (!writeStoreId_ && availableStores_.size() == 1) writeStoreId_ = availableStores_.front().id;
    // One signal after all adjustments, so listeners never see a write store that is missing from
    // the candidates.
    changed_.emit();
}

void NewViewSheetModel::createView() {
    if (!selectedAppId_) return;
    // Copied now, so a later change of the picker does not affect the creation under way.
    std::string appId = *selectedAppId_;
    // Set before the task starts, so the button is disabled at once and not only when the first
    // step runs.
    setCreating(true);
    log(tag, "Creating view: " + name_ + " for app " + appId);
    appState_->startTask(createAndAnnounce(shared_from_this(), std::move(appId)));
}

Task<void> NewViewSheetModel::createAndAnnounce(std::shared_ptr<NewViewSheetModel> self, std::string appId) {
    AppState& state = *self->appState_;
    const auto core = state.coreExecutor();
    auto views = state.viewManager();
    if (!views) {
        // Both early exits re-enable the button and leave the sheet open with its values, so the
        // user can try again.
        self->setCreating(false);
        co_return;
    }
    ViewConfiguration view;
    try {
        JSONObject noConfig;
        view = co_await onCore(core, views->createView(appId, std::string(StoreSelectionDSL::trimBlanks(self->name_)),
                                                       std::string(StoreSelectionDSL::trimBlanks(self->storeSelection_)),
                                                       self->writeStoreId_, noConfig));
    } catch (const std::exception& error) {
        log(tag, "Failed to create view: " + errorDiagnostic(error));
        self->setCreating(false);
        co_return;
    }
    log(tag, "View created: " + view.id);

    // The view registry announces nothing itself; the system store's listeners learn of the
    // record here.
    const std::string key = std::string(ViewManager::keyPrefix) + view.id;
    if (auto stores = state.storeManager()) {
        co_await onCore(core, stores->notifyChange(StoreManager::systemStoreId, key));
    }
    if (auto bridge = state.bridgeHandler()) {
        // getSyncEngine is a synchronous core member, so it runs on the core through a callable.
        // The captured `bridge` keeps the handler alive until then.
        auto currentEngine = [bridge] { return bridge->getSyncEngine(); };
        std::shared_ptr<SyncEngine> engine = co_await onCore(core, currentEngine);
        // Without an engine the push is skipped and the view stays local.
        if (engine) {
            std::vector<std::string> keys{key};
            try {
                co_await onCore(core, engine->pushChanges(StoreManager::systemStoreId, keys));
            } catch (const std::exception&) {
                // A failed push does not undo the view: it stands locally and the steps go on.
            }
            log(tag, "Pushed view to sync");
        }
    }

    // The list is refreshed before the selection is set, so that listeners to the selection can
    // already find the new view.
    co_await state.refreshViews();
    log(tag, "Views refreshed, count: " + std::to_string(state.views().size()));
    state.setSelectedViewId(view.id);
    // Comes after the selection and may cause the sheet to be destroyed; `self` keeps the model
    // valid until the coroutine ends.
    self->isPresented_(false);
    log(tag, "Selected view: " + view.id);
}

void NewViewSheetModel::setCreating(bool value) {
    isCreating_ = value;
    changed_.emit();
}

}  // namespace folivar
