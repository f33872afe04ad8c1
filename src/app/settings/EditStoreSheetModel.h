#pragma once

#include "app/AppState.h"
#include "app/settings/StoreForm.h"
#include "core/storage/StoreMetadata.h"

#include <sigc++/signal.h>

#include <functional>
#include <memory>

namespace folivar {

// The edit-store sheet: the store's name, tags and offline-only setting in the shared form;
// "Save" writes them back in a task that outlives the sheet (the name only when it changed,
// tags and setting always), reloads the store state and closes the sheet. A failure keeps
// what earlier steps wrote and shows one red caption. Main actor only.
class EditStoreSheetModel : public std::enable_shared_from_this<EditStoreSheetModel> {
public:
    static constexpr const char* title = "Edit Store";
    static constexpr const char* namePlaceholder = "Store name";
    static constexpr const char* actionLabel = "Save";

    static std::shared_ptr<EditStoreSheetModel> create(std::shared_ptr<AppState> appState, StoreMetadata store,
                                                       std::function<void(bool)> setPresented);

    const StoreMetadata& store() const { return store_; }
    StoreForm& form() { return form_; }
    bool isSaving() const { return isSaving_; }
    bool isActionEnabled() const { return !isSaving_ && !form_.trimmedName().empty(); }

    // Each time the sheet comes into view: fills the form from the store as it was opened.
    void appeared();
    // "Save": starts the save and returns at once.
    void saveChanges();
    void cancel() { setPresented_(false); }
    // The form was filled, isSaving or the caption changed.
    sigc::signal<void()>& changed() { return changed_; }

private:
    EditStoreSheetModel(std::shared_ptr<AppState> appState, StoreMetadata store, std::function<void(bool)> setPresented);
    // Holds the sheet's state until the save has ended, after the sheet has closed too.
    static Task<void> runSave(std::shared_ptr<EditStoreSheetModel> self, std::string name, std::set<std::string> tags,
                              bool isOfflineOnly);

    std::shared_ptr<AppState> appState_;
    StoreMetadata store_;
    std::function<void(bool)> setPresented_;
    StoreForm form_;
    bool isSaving_ = false;
    sigc::signal<void()> changed_;
};

}  // namespace folivar
