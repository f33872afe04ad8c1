/*
 * Start-up is exercised from the data folder up: a test leaves a certain state on disk, starts the
 * application state on it, then compares views, selection and log lines with what that disk state
 * should lead to. The disk must be prepared first, because the start reads it by itself. The
 * fixture's log spans a whole test, so tests that log during preparation, or need only one start's
 * lines, open a second capture just before starting. The last two tests put a folder where a file
 * is expected, to make opening it fail.
 */
#include "app/OnCore.h"
#include "app/support/AppStateFixture.h"
#include "core/storage/DataDirectoryError.h"
#include "core/storage/UserDataDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace folivar {
namespace {

class AppStateStartUp : public ::testing::Test, public test::AppStateFixture {};

TEST_F(AppStateStartUp, FirstStartWithAppsMakesOnePersonalViewAndSelectsIt) {
    installApp(defaultRoot(), "notes");
    auto state = startLoaded();

    ASSERT_EQ(state->views().size(), 1u);
    const ViewConfiguration& view = state->views().front();
    EXPECT_EQ(view.name, "Personal");
    EXPECT_EQ(view.appId, "notes");
    EXPECT_EQ(view.stores, "*");
    EXPECT_EQ(view.writeStoreId, std::nullopt);
    EXPECT_EQ(state->selectedViewId(), view.id);
    ASSERT_EQ(state->apps().size(), 1u);
    EXPECT_TRUE(log().contains("[App] Loaded 1 apps"));
    // Stored in the system store, but announced to nobody.
    EXPECT_EQ(test::countLinesStartingWith(log(), "[ViewManager] Created view: Personal"), 1);
    EXPECT_EQ(test::countLinesStartingWith(log(), "[App] System store changed"), 0);
    // Reads the views back through the view manager on the core executor instead of trusting the
    // state's own list. The matching id shows that the selected view is the stored one, not a copy
    // that exists only in memory.
    auto stored = main().run(onCore(main().coreExecutor(), state->viewManager()->listViews()));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front().id, view.id);
}

TEST_F(AppStateStartUp, FirstStartWithoutAppsMakesNoViewAndStillLoads) {
    auto state = startLoaded();

    EXPECT_TRUE(state->isLoaded());
    EXPECT_TRUE(state->apps().empty());
    EXPECT_TRUE(state->views().empty());
    EXPECT_EQ(state->selectedViewId(), std::nullopt);
    EXPECT_EQ(test::countLinesStartingWith(log(), "[ViewManager] Created view"), 0);
    EXPECT_TRUE(log().contains("[App] Loaded 0 apps"));
}

TEST_F(AppStateStartUp, ExistingViewsAreLoadedAndTheOldestIsSelected) {
    installApp(defaultRoot(), "notes");
    std::vector<std::string> createdIds;
    {
        // An earlier run left two views in the anonymous system store.
        auto directory = UserDataDirectory::getDataDirectory(std::nullopt, defaultRoot());
        std::filesystem::create_directories(directory);
        auto stores = std::make_shared<StoreManager>(directory);
        // Shares ownership of the store manager. Both objects end with this block, so the start
        // below opens the same folder with nothing from the earlier run still alive.
        ViewManager views(stores);
        // The system store has to be set up before createView can write a view into it.
        runSync(stores->bootstrapSystemStore());
        for (const char* name : {"Work", "Home"}) {
            createdIds.push_back(runSync(views.createView("notes", name, "#work", std::nullopt, {})).id);
            // Separates the two creation times. Without the pause, "Work" and "Home" could get
            // equal times on a coarse clock, and which one is the oldest would be undecided.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Opened only after the views above were made, so their two "Created view" lines stay out. The
    // fixture's log would count 2 where the check below expects 0.
    test::LogCapture lines;
    auto state = startLoaded();

    ASSERT_EQ(state->views().size(), 2u);
    EXPECT_EQ(state->views()[0].id, createdIds[0]);
    EXPECT_EQ(state->views()[1].id, createdIds[1]);
    // "Work" was created first, so its id is createdIds[0] and it wins over "Home".
    EXPECT_EQ(state->selectedViewId(), createdIds[0]);
    EXPECT_EQ(test::countLinesStartingWith(lines, "[ViewManager] Created view"), 0);
    EXPECT_TRUE(lines.contains("[App] Refreshed views: 2 views loaded"));
}

// The order of the start-up lines of an anonymous start: session first, the update check last.
TEST_F(AppStateStartUp, AnonymousStartLogsItsStepsInOrder) {
    installApp(defaultRoot(), "notes");
    test::LogCapture lines;
    auto state = startLoaded();
    // startLoaded returns before the update check has finished, so the test keeps running the loop
    // until the failure line appears. Only a fragment is matched because the reason after the
    // colon can vary.
    ASSERT_TRUE(main().runUntil([&] { return lines.containsFragment("[App] Failed to check for app updates: "); }));

    // The refresh line reports 0 views although an app is installed: the "Personal" view that such
    // a start creates is not part of that count.
    std::vector<std::string> expected = {
        "[App] Initializing session for user: anonymous",
        "[App] Session initialized for user: anonymous",
        "[App] No existing login found, using anonymous namespace",
        "[App] Loaded 1 apps",
        "[App] Refreshed views: 0 views loaded",
        "[App] Skipping sync - not logged in (running in offline mode)",
    };
    // Takes only the first six "[App] " lines, the size of the expected list, so the update
    // check's line with its varying reason stays out of the comparison.
    EXPECT_EQ(test::linesStartingWith(lines, "[App] ", expected.size()), expected);
}

// A store registry that cannot be opened leaves the program running without a session.
TEST_F(AppStateStartUp, UnopenableStoreRegistryLeavesNoSessionButLoads) {
    installApp(defaultRoot(), "notes");
    // SQLite cannot open a directory as a database. Unlike removed permissions, this fails for a
    // privileged user too.
    auto platformDatabase = UserDataDirectory::getDataDirectory(std::nullopt, defaultRoot()) / "platform.sqlite";
    std::filesystem::create_directories(platformDatabase);  // a folder where the database file belongs

    auto state = startLoaded();

    // The three session objects are missing together, so callers have to expect null even after
    // loading has completed.
    EXPECT_EQ(state->storeManager(), nullptr);
    EXPECT_EQ(state->bridgeHandler(), nullptr);
    EXPECT_EQ(state->viewManager(), nullptr);
    EXPECT_TRUE(state->views().empty());
    EXPECT_EQ(state->selectedViewId(), std::nullopt);
    EXPECT_TRUE(log().containsFragment("[App] Failed to open store registry: "));
    // This line is logged even though the registry failed to open, so it does not prove that a
    // usable session exists.
    EXPECT_TRUE(log().contains("[App] Session initialized for user: anonymous"));
    // Operations that need a session do nothing.
    main().run(state->refreshViews());
    // The fixture's log covers the start as well, so zero means that neither the start nor the
    // explicit call above got as far as refreshing.
    EXPECT_EQ(test::countLinesStartingWith(log(), "[App] Refreshed views"), 0);
}

// A data folder whose lock cannot be taken is never used unlocked: the start stops with the
// folder and the reason, before anything in the folder changes.
TEST_F(AppStateStartUp, ADataFolderThatCannotBeLockedStopsTheStart) {
    // Also creates the data folder itself, which leaves ".lock" as its only entry before the
    // start.
    std::filesystem::create_directories(defaultRoot() / ".lock");  // a folder where the lock file belongs

    std::shared_ptr<AppState> state;
    try {
        // Called directly instead of through startLoaded, since the error is thrown by create
        // itself, before there is a state to wait for.
        state = AppState::create(main().executor(), main().coreExecutor());
        ADD_FAILURE() << "the program started on a folder it could not lock";
    } catch (const DataDirectoryError& error) {
        // The full text is compared: folder, lock file and the system's reason, which is "Is a
        // directory" when a directory is opened for writing.
        EXPECT_EQ(error.message(),
                  "The data folder " + defaultRoot().string() + " cannot be locked: .lock cannot be opened (Is a directory)");
    }
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(defaultRoot())) {
        entries.push_back(entry.path().filename().string());
    }
    // Any database or subfolder made before the lock was attempted would show up here as a second
    // entry.
    EXPECT_EQ(entries, std::vector<std::string>{".lock"});
}

}  // namespace
}  // namespace folivar
