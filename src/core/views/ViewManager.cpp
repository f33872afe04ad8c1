/*
 * Reads and writes view records as rows of the system store. Each public operation checks the
 * actor before its first suspension, then awaits the store through systemStore and makes one call
 * on it; hasViews goes through listViews instead. The writing operations log after the awaited
 * store call, so a write that throws leaves no log line. ViewConfiguration does the conversion
 * both ways and decides which rows are readable.
 */
#include "core/views/ViewManager.h"

#include "platform/Log.h"
#include "platform/Uuid.h"

#include <algorithm>
#include <chrono>

namespace folivar {

namespace {

std::string viewKey(const std::string& viewId) { return ViewManager::keyPrefix + viewId; }

}  // namespace

ViewManager::ViewManager(std::shared_ptr<StoreManager> storeManager) : storeManager_(std::move(storeManager)) {}

Task<std::shared_ptr<Store>> ViewManager::systemStore() {
    // Turns an empty result into an exception, so callers can use the returned store without a
    // null test.
    auto store = co_await storeManager_->getStore(StoreManager::systemStoreId);
    if (!store) throw ViewManagerError::systemStoreNotAvailable();
    co_return store;
}

Task<std::vector<ViewConfiguration>> ViewManager::listViews() {
    actorChecker_.check();
    const auto store = co_await systemStore();
    ScanQuery query{keyPrefix, std::nullopt};
    const auto rows = co_await store->scan(std::move(query));

    std::vector<ViewConfiguration> views;
    for (const auto& [key, value] : rows) {
        // The row's key is not compared with the record: the id comes from the value alone.
        if (auto view = ViewConfiguration::from(value)) views.push_back(std::move(*view));
    }
    std::stable_sort(views.begin(), views.end(),
                     [](const ViewConfiguration& a, const ViewConfiguration& b) { return a.createdAt < b.createdAt; });
    co_return views;
}

// The id is taken by value because the coroutine still needs it after suspending, when a reference
// might dangle.
Task<std::optional<ViewConfiguration>> ViewManager::getView(std::string viewId) {
    actorChecker_.check();
    const auto store = co_await systemStore();
    const auto value = co_await store->get(viewKey(viewId));
    if (!value) co_return std::nullopt;
    co_return ViewConfiguration::from(*value);
}

Task<ViewConfiguration> ViewManager::createView(std::string appId, std::string name, std::string stores,
                                                std::optional<std::string> writeStoreId, JSONObject config) {
    actorChecker_.check();
    const auto store = co_await systemStore();
    ViewConfiguration view{Uuid::random().string(),   std::move(appId),  std::move(name),
                           std::move(stores),         std::move(writeStoreId), std::move(config),
                           std::chrono::system_clock::now()};
    // Key and value are separate objects that can be moved into set, which leaves view whole for
    // the log line and the return.
    auto key = viewKey(view.id);
    auto value = view.toJSONValue();
    co_await store->set(std::move(key), std::move(value));
    log(kTag, "Created view: " + view.name + " (" + view.id + ") writeStore: " + view.writeStoreId.value_or("none"));
    co_return view;
}

Task<void> ViewManager::updateView(ViewConfiguration view) {
    actorChecker_.check();
    const auto store = co_await systemStore();
    auto key = viewKey(view.id);
    auto value = view.toJSONValue();
    co_await store->set(std::move(key), std::move(value));
    log(kTag, "Updated view: " + view.name + " (" + view.id + ")");
}

Task<void> ViewManager::deleteView(std::string viewId) {
    actorChecker_.check();
    const auto store = co_await systemStore();
    co_await store->delete_(viewKey(viewId));
    log(kTag, "Deleted view: " + viewId);
}

// Counts readable records, so a store with only unreadable rows answers false.
Task<bool> ViewManager::hasViews() {
    actorChecker_.check();
    const auto views = co_await listViews();
    co_return !views.empty();
}

}  // namespace folivar
