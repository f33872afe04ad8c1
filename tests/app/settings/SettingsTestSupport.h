#pragma once

#include "app/AppState.h"
#include "app/OnCore.h"
#include "app/support/AppStateFixture.h"

#include <SQLiteCpp/Database.h>

#include <algorithm>
#include <set>
#include <string>

namespace folivar::test {

// A loaded AppState in temporary folders with helpers to make stores, read them back as the
// registry lists them, and make the registry refuse one kind of write (a trigger in the real
// platform.sqlite, as a failing disk or database would).
class SettingsFixture : public AppStateFixture {
public:
    SettingsFixture() : state(startLoaded()) {}
    ~SettingsFixture() { state.reset(); }

    // Runs the main actor until a refresh of the store state has ended with `count` stores.
    bool waitForRefresh(std::size_t count) {
        const std::string line = "[App] Refreshed stores: " + std::to_string(count) + " stores loaded";
        const int before = countLines(line);
        return main().runUntil([&] { return countLines(line) > before; });
    }

    StoreMetadata createStore(const std::string& name, std::set<std::string> tags = {}, bool isOfflineOnly = false) {
        auto stores = state->storeManager();
        auto store = main().run(onCore(main().coreExecutor(), stores->createStore(name, std::move(tags), isOfflineOnly)));
        main().run(state->refreshStores());
        return store;
    }

    // The store as the registry holds it now; none when it is not registered.
    std::optional<StoreMetadata> registered(const std::string& storeId) {
        auto stores = state->storeManager();
        for (const StoreMetadata& store : main().run(onCore(main().coreExecutor(), stores->listStores()))) {
            if (store.id == storeId) return store;
        }
        return std::nullopt;
    }

    std::filesystem::path storeFolder(const std::string& storeId) {
        return state->storeManager()->getDataDirectory() / "stores" / storeId;
    }

    // `event`: "INSERT", "DELETE" or "UPDATE OF <column>".
    void refuseRegistry(const std::string& event, const std::string& message) {
        SQLite::Database db((state->storeManager()->getDataDirectory() / "platform.sqlite").string(),
                            SQLite::OPEN_READWRITE);
        db.exec("CREATE TRIGGER refuse_" + std::to_string(++triggers_) + " BEFORE " + event +
                " ON stores BEGIN SELECT RAISE(ABORT, '" + message + "'); END");
    }

    std::shared_ptr<AppState> state;

private:
    int countLines(const std::string& line) {
        const auto lines = log().lines();
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }

    int triggers_ = 0;
};

}  // namespace folivar::test
