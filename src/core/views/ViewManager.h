#pragma once

#include "core/storage/Store.h"
#include "core/storage/StoreManager.h"
#include "core/views/ViewConfiguration.h"
#include "core/views/ViewManagerError.h"
#include "platform/ActorChecker.h"
#include "platform/Executor.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace folivar {

// The view records of one namespace, kept in the system store under "view:<id>" so that they
// sync like any other document. Holds nothing but the namespace's StoreManager: every call
// reads or writes the system store afresh. An actor on the core executor.
//
// What callers may rely on:
// - Every operation fails with ViewManagerError::systemStoreNotAvailable, before touching
//   anything and without a log line, when the system store cannot be opened.
// - Errors of the store's scan, write or delete pass through unchanged.
// - The manager tells nobody of its writes: the caller notifies change listeners and sync.
class ViewManager {
public:
    // The tag of its log lines.
    static constexpr const char* kTag = "ViewManager";

    static constexpr const char* keyPrefix = "view:";

    explicit ViewManager(std::shared_ptr<StoreManager> storeManager);

    // Every readable record, oldest first; equal creation times keep key (hence id) order.
    // Records that do not read are left out silently.
    Task<std::vector<ViewConfiguration>> listViews();
    // The record under "view:<viewId>", or nothing when missing or unreadable.
    Task<std::optional<ViewConfiguration>> getView(std::string viewId);
    // A new record with a fresh upper-case UUID id, created now, written and returned.
    Task<ViewConfiguration> createView(std::string appId, std::string name, std::string stores,
                                       std::optional<std::string> writeStoreId, JSONObject config);
    // Writes the record's stored form under its id, replacing or creating it.
    Task<void> updateView(ViewConfiguration view);
    // Removes the record; an id without one is no error.
    Task<void> deleteView(std::string viewId);
    Task<bool> hasViews();

private:
    Task<std::shared_ptr<Store>> systemStore();

    std::shared_ptr<StoreManager> storeManager_;
    ActorChecker actorChecker_{"ViewManager"};
};

}  // namespace folivar
