#pragma once

#include "app/AppState.h"
#include "app/StoreSyncStatus.h"
#include "core/storage/StoreMetadata.h"

#include <sigc++/signal.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace folivar {

// The settings page's store list: its rows, each row's menu, which sheet is presented and the
// store deletion behind its confirmation alert. Keeps no copy of the stores: rows are read
// from AppState each time. Main actor only. Held by a shared_ptr so that a deletion still
// running when the page goes away ends without touching it.
class SettingsModel : public std::enable_shared_from_this<SettingsModel> {
public:
    struct StoreRow {
        StoreMetadata store;
        std::int64_t itemCount = 0;
        StoreSyncStatus syncStatus = StoreSyncStatus::offline();
    };

    enum class MenuItem { editTags, sharing, divider, deleteStore };

    static constexpr const char* emptyText = "No stores yet. Create one to get started.";
    static constexpr const char* deleteAlertTitle = "Delete Store";

    static std::shared_ptr<SettingsModel> create(std::shared_ptr<AppState> appState);
    SettingsModel(const SettingsModel&) = delete;
    SettingsModel& operator=(const SettingsModel&) = delete;

    const std::shared_ptr<AppState>& appState() const { return appState_; }

    // One row per store of the session, in AppState's order; a missing count is 0, a missing
    // sync status is offline.
    std::vector<StoreRow> rows() const;
    // The row's context menu as it is to be built now.
    std::vector<MenuItem> menuItems(const StoreMetadata& store) const;
    // Each time the page comes into view: reloads the store state.
    void pageAppeared();

    bool showNewStoreSheet() const { return showNewStoreSheet_; }
    void setShowNewStoreSheet(bool value);
    sigc::signal<void()>& showNewStoreSheetChanged() { return showNewStoreSheetChanged_; }

    const std::optional<StoreMetadata>& storeToEdit() const { return storeToEdit_; }
    void setStoreToEdit(std::optional<StoreMetadata> store);
    sigc::signal<void()>& storeToEditChanged() { return storeToEditChanged_; }

    const std::optional<StoreMetadata>& storeToShare() const { return storeToShare_; }
    void setStoreToShare(std::optional<StoreMetadata> store);
    sigc::signal<void()>& storeToShareChanged() { return storeToShareChanged_; }

    // The deletion alert: "Delete Store" in a row's menu chooses the store and shows the alert.
    const std::optional<StoreMetadata>& storeToDelete() const { return storeToDelete_; }
    bool showDeleteConfirmation() const { return showDeleteConfirmation_; }
    void requestDelete(StoreMetadata store);
    // The alert's message; none while no store is chosen.
    std::optional<std::string> deleteAlertMessage() const;
    // "Cancel": forgets the chosen store and closes the alert.
    void cancelDelete();
    // "Delete": starts the deletion of the chosen store (nothing without one) and closes the
    // alert; the store stays chosen until the deletion has ended.
    void confirmDelete();
    sigc::signal<void()>& storeToDeleteChanged() { return storeToDeleteChanged_; }
    sigc::signal<void()>& showDeleteConfirmationChanged() { return showDeleteConfirmationChanged_; }

private:
    explicit SettingsModel(std::shared_ptr<AppState> appState);

    void setStoreToDelete(std::optional<StoreMetadata> store);
    void setShowDeleteConfirmation(bool value);
    static Task<void> deleteStore(std::weak_ptr<SettingsModel> weakModel, std::shared_ptr<AppState> appState,
                                  StoreMetadata store);

    std::shared_ptr<AppState> appState_;
    bool showNewStoreSheet_ = false;
    std::optional<StoreMetadata> storeToEdit_;
    std::optional<StoreMetadata> storeToDelete_;
    bool showDeleteConfirmation_ = false;
    std::optional<StoreMetadata> storeToShare_;

    sigc::signal<void()> showNewStoreSheetChanged_;
    sigc::signal<void()> storeToEditChanged_;
    sigc::signal<void()> storeToDeleteChanged_;
    sigc::signal<void()> showDeleteConfirmationChanged_;
    sigc::signal<void()> storeToShareChanged_;
};

}  // namespace folivar
