#pragma once

#include "app/AppState.h"
#include "app/settings/StoreForm.h"

#include <sigc++/signal.h>

#include <functional>
#include <memory>

namespace folivar {

// The new-store sheet: an empty form whose "Create" writes a store of the current session in a
// task that outlives the sheet, then reloads the store state and closes the sheet. A failure
// leaves the sheet open with its form and one red caption. Main actor only.
class NewStoreSheetModel : public std::enable_shared_from_this<NewStoreSheetModel> {
public:
    static constexpr const char* title = "New Store";
    static constexpr const char* namePlaceholder = "My Store";
    static constexpr const char* actionLabel = "Create";

    // `setPresented` is the presenter's flag; the sheet sets it to false to close itself.
    static std::shared_ptr<NewStoreSheetModel> create(std::shared_ptr<AppState> appState,
                                                      std::function<void(bool)> setPresented);

    // The widget writes the typed text straight into the form.
    StoreForm& form() { return form_; }
    bool isCreating() const { return isCreating_; }
    bool canCreate() const { return !form_.trimmedName().empty(); }
    bool isActionEnabled() const { return canCreate() && !isCreating_; }

    // "Create": starts the creation and returns at once.
    void createStore();
    // "Cancel" and Escape: only closes the sheet.
    void cancel() { setPresented_(false); }
    // isCreating or the caption changed.
    sigc::signal<void()>& changed() { return changed_; }

private:
    NewStoreSheetModel(std::shared_ptr<AppState> appState, std::function<void(bool)> setPresented);
    // Holds the sheet's state until the creation has ended, after the sheet has closed too.
    static Task<void> runCreation(std::shared_ptr<NewStoreSheetModel> self, std::string name,
                                  std::set<std::string> tags, bool isOfflineOnly);

    std::shared_ptr<AppState> appState_;
    std::function<void(bool)> setPresented_;
    StoreForm form_;
    bool isCreating_ = false;
    sigc::signal<void()> changed_;
};

}  // namespace folivar
