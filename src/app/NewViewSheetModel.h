#pragma once

#include "app/AppState.h"
#include "core/storage/StoreMetadata.h"

#include <sigc++/functors/slot.h>
#include <sigc++/signal.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace folivar {

// The form of the new-view sheet: name, app, store selection expression and write store; the
// stores the expression selects (the write-store candidates), recomputed as it is typed; and
// the creation of the view, which announces, selects and closes.
//
// Held by shared_ptr: its tasks keep it alive, so a creation started before the sheet closed
// still runs to its end. `isPresented` is the presenter's flag; built from a member of a
// sigc::trackable presenter it turns into a no-op once the presenter is gone (selecting the
// new view may replace the welcome screen that presented the sheet).
class NewViewSheetModel : public std::enable_shared_from_this<NewViewSheetModel> {
public:
    // The tag of its log lines.
    static constexpr const char* tag = "NewViewSheet";

    static constexpr const char* title = "New View";
    static constexpr const char* noAppChoice = "Select an app";
    static constexpr const char* selectionHelp =
        "Use * for all stores, #tag for tagged stores, or store:id for specific stores";
    static constexpr const char* noMatchingStores = "No stores match the selection";
    static constexpr const char* noStoreChoice = "Select a store";
    static constexpr const char* writeStoreHelp = "New items created in this view will be saved to this store";

    static std::shared_ptr<NewViewSheetModel> create(std::shared_ptr<AppState> appState,
                                                     sigc::slot<void(bool)> isPresented);

    NewViewSheetModel(const NewViewSheetModel&) = delete;
    NewViewSheetModel& operator=(const NewViewSheetModel&) = delete;

    const std::string& name() const { return name_; }
    void setName(std::string value);
    const std::optional<std::string>& selectedAppId() const { return selectedAppId_; }
    void setSelectedAppId(std::optional<std::string> value);
    const std::string& storeSelection() const { return storeSelection_; }
    // Every edit of the expression recomputes the candidates.
    void setStoreSelection(std::string value);
    const std::optional<std::string>& writeStoreId() const { return writeStoreId_; }
    void setWriteStoreId(std::optional<std::string> value);
    const std::vector<StoreMetadata>& availableStores() const { return availableStores_; }
    bool isCreating() const { return isCreating_; }

    // The installed apps the picker offers, after its "Select an app" entry.
    const std::vector<AppManifest>& apps() const { return appState_->apps(); }
    bool canCreate() const;
    bool createEnabled() const { return canCreate() && !isCreating_; }

    // The sheet has appeared: preselects the first app and computes the candidates.
    void appear();
    // "Cancel" (or Escape): closes the sheet and does nothing else.
    void cancel();
    // Starts a task that recomputes the candidates from the expression as it stands when the
    // store list arrives; earlier tasks are left to finish.
    void updateAvailableStores();
    // Starts the creation of the view from the form; nothing without a chosen app.
    void createView();

    // Emitted after any field of the form changes.
    sigc::signal<void()>& changed() { return changed_; }

private:
    NewViewSheetModel(std::shared_ptr<AppState> appState, sigc::slot<void(bool)> isPresented);

    static Task<void> recomputeAvailableStores(std::shared_ptr<NewViewSheetModel> self);
    static Task<void> createAndAnnounce(std::shared_ptr<NewViewSheetModel> self, std::string appId);
    void takeCandidates(const std::vector<StoreMetadata>& listed);
    void setCreating(bool value);

    std::shared_ptr<AppState> appState_;
    sigc::slot<void(bool)> isPresented_;
    std::string name_;
    std::optional<std::string> selectedAppId_;
    std::string storeSelection_ = "*";
    std::optional<std::string> writeStoreId_;
    std::vector<StoreMetadata> availableStores_;
    bool isCreating_ = false;
    sigc::signal<void()> changed_;
};

}  // namespace folivar
