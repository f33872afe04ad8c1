/*
 * Exercises the app store card's model from loading the registry to installing, updating and
 * removing apps, with indexes and bundles served over HTTP by a test server and installed apps
 * written to disk. The usual path is to write the installed apps, serve an index, start the state,
 * let the model appear and wait for its load, then act through the model or a row's callback and
 * spin the main loop until a flag clears. The order matters: the state scans the disk and asks for
 * the index while it starts, so both have to be in place first. Rows are copies taken at one
 * moment, so tests ask for them again after a change, or keep an old one on purpose to press a
 * stale button.
 */
#include "app/settings/AppStoreModel.h"
#include "app/support/AppStateFixture.h"
#include "platform/Sha256.h"
#include "app/settings/AppStoreTestData.h"
#include "support/BuildPaths.h"
#include "support/DevServer.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"
#include "support/ZipBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace folivar {
namespace {

namespace fs = std::filesystem;
using test::RegistryApp;
using test::RegistryVersion;

// Keeps the given order and any duplicates, so comparing the result with a list checks the order
// as well as the membership.
std::vector<std::string> idsOf(const std::vector<AppRegistryEntry>& entries) {
    std::vector<std::string> ids;
    for (const auto& entry : entries) ids.push_back(entry.id);
    return ids;
}

// Returns the names byte for byte as the model holds them, which lets the sorting test tell a
// composed "é" from a decomposed one.
std::vector<std::string> namesOf(const std::vector<AppManifest>& apps) {
    std::vector<std::string> names;
    for (const auto& app : apps) names.push_back(app.name);
    return names;
}

// gtest builds a new object for each test, so the server and what it serves start empty every
// time.
class AppStoreModelTest : public ::testing::Test, public test::AppStateFixture {
protected:
    // A loaded state whose start-up update check has been answered, so no transfer of it is
    // still running when a test ends, and it cannot rewrite the registry's cache mid-test.
    std::shared_ptr<AppState> startWithRegistry() {
        // The registry address has to be in the settings before the state loads, because the
        // start-up update check already uses it.
        AppState::Settings settings;
        settings.registryURL = server_.url("/index.json");
        auto state = startLoaded(settings);
        // Both outcomes count as an answer, since some tests serve a 503 here on purpose. A
        // timeout is reported with EXPECT because gtest's fatal ASSERT works just in functions
        // that return void; the test then goes on with the state it has.
        EXPECT_TRUE(main().runUntil([&] {
            return log().containsFragment("[AppRegistry] Fetched ") ||
                   log().containsFragment("[App] Failed to check for app updates");
        }));
        // The log line shows that the answer came, not that its handling has ended, so the loop
        // runs a little longer before the state is handed out.
        main().runFor(std::chrono::milliseconds(20));
        return state;
    }

    // A model that has appeared and finished its first load.
    std::shared_ptr<AppStoreModel> appearedModel(const std::shared_ptr<AppState>& state) {
        // The wait below is sound because a new model reports isLoading() from its creation on,
        // before appear() is called, so it cannot end before the load has begun.
        auto model = AppStoreModel::create(state);
        model->appear();
        EXPECT_TRUE(main().runUntil([&] { return !model->isLoading(); }));
        return model;
    }

    // A forced load sets isLoading() before loadRegistry() returns, so the wait sees this load and
    // not the idle time before it. Use it after serving a new index, as the model goes on using
    // the entries it has until then.
    void forceLoad(AppStoreModel& model) {
        model.loadRegistry(true);
        EXPECT_TRUE(main().runUntil([&] { return !model.isLoading(); }));
    }

    // The registry's copy of the last good index, which would answer for a failing network.
    void forgetRegistryCache(const AppState& state) { fs::remove(state.rootDirectory() / "Cache" / "registry-cache.json"); }

    // Serves a bundle and returns its registry version record with the bundle's hash.
    RegistryVersion serveBundle(const std::string& path, const std::string& bytes) {
        // The hash is taken over the very bytes that are served, so an install of this record
        // passes its hash check unless a test changes one of the two.
        server_.serve(path, bytes);
        // The version stays empty here: notesApp() fills it in, and tests that build their own
        // entry have to set it themselves.
        return {"", server_.url(path), Sha256::hex(bytes)};
    }

    // Takes the record by value, so the caller's copy keeps its empty version. The same version
    // goes into the entry and its single record: notesApp("2.0", record) gives latest version 2.0
    // with one record 2.0, so the latest version can be found and installed.
    RegistryApp notesApp(const std::string& version, RegistryVersion record) {
        record.version = version;
        return {"notes", "Notes", "Short notes", "Folivar", version, {record}};
    }

    // Serving a path again replaces its answer, which is how tests change the index between two
    // loads.
    test::TestHttpServer server_;
};

// What the card shows depends on its apps, a running load and the error together. Without apps a
// running load gives the loading state and a failed one the error state; with apps the list stays
// through both, and the error moves to the footer.
TEST_F(AppStoreModelTest, RegistryCardGoesFromLoadingToErrorToListAndKeepsTheListWhenARefreshFails) {
    server_.serve("/index.json", "unavailable", 503);
    auto state = startWithRegistry();
    auto model = AppStoreModel::create(state);
    // A new card shows the loading state until its first load ends.
    EXPECT_EQ(model->content(), AppStoreModel::Content::loading);
    // True although appear() has not been called yet; appearedModel() relies on this.
    EXPECT_TRUE(model->isLoading());
    EXPECT_FALSE(model->refreshEnabled());

    model->appear();
    ASSERT_TRUE(main().runUntil([&] { return !model->isLoading(); }));
    EXPECT_EQ(model->content(), AppStoreModel::Content::error);
    EXPECT_EQ(model->errorMessage(), "Failed to fetch app registry: HTTP 503");
    EXPECT_TRUE(model->refreshEnabled());

    // "Try Again" clears the error as it starts; the empty list shows the loading state again.
    server_.serve("/index.json", test::registryIndex({notesApp("1.0", {"", server_.url("/n.zip"), {}})}));
    // The next three checks run before the main loop does, so they see what the call itself
    // changed and not the result of the load.
    model->loadRegistry(true);
    EXPECT_FALSE(model->errorMessage());
    EXPECT_EQ(model->content(), AppStoreModel::Content::loading);
    ASSERT_TRUE(main().runUntil([&] { return !model->isLoading(); }));
    EXPECT_EQ(model->content(), AppStoreModel::Content::list);
    EXPECT_EQ(idsOf(model->availableApps()), std::vector<std::string>{"notes"});
    EXPECT_FALSE(model->footerError());

    // A failing refresh keeps the list and shows its error under it; while it runs the list stays.
    server_.serve("/index.json", "gone", 500);
    forgetRegistryCache(*state);
    model->loadRegistry(true);
    EXPECT_EQ(model->content(), AppStoreModel::Content::list);
    EXPECT_FALSE(model->refreshEnabled());
    ASSERT_TRUE(main().runUntil([&] { return !model->isLoading(); }));
    // The list from the earlier good load is kept, not emptied and filled again.
    EXPECT_EQ(idsOf(model->registryApps()), std::vector<std::string>{"notes"});
    EXPECT_EQ(model->content(), AppStoreModel::Content::list);
    EXPECT_EQ(model->footerError(), "Failed to fetch app registry: HTTP 500");

    // An unforced load that succeeds leaves the error text as it is.
    server_.serve("/index.json", test::registryIndex({}));
    // The text from the failed refresh survives here because it is cleared when a forced load
    // starts, not when a load succeeds.
    model->loadRegistry(false);
    ASSERT_TRUE(main().runUntil([&] { return !model->isLoading(); }));
    EXPECT_EQ(model->errorMessage(), "Failed to fetch app registry: HTTP 500");
}

TEST_F(AppStoreModelTest, FailedFirstLoadWithInstalledAppsShowsThemWithoutTheError) {
    // Written before the state starts, so that the start-up scan finds it.
    test::writeInstalledApp(defaultRoot(), "notes", "Notes", "1.0");
    server_.serve("/index.json", "unavailable", 503);
    auto state = startWithRegistry();
    auto model = appearedModel(state);

    // One installed app is enough for the list to win over the error state. The text is still held
    // in errorMessage(), but the footer stays empty, unlike after a failed refresh that had
    // registry entries to keep.
    EXPECT_EQ(model->content(), AppStoreModel::Content::list);
    EXPECT_TRUE(model->showsInstalledSection());
    EXPECT_FALSE(model->showsAvailableSection());
    EXPECT_FALSE(model->showsEmptyState());
    EXPECT_TRUE(model->errorMessage());
    EXPECT_FALSE(model->footerError());
}

TEST_F(AppStoreModelTest, EmptyStatesWithAndWithoutSearch) {
    server_.serve("/index.json", test::registryIndex({}));
    auto state = startWithRegistry();
    auto model = appearedModel(state);

    // An index without apps is a successful load, so the content is the list, and the empty state
    // is shown inside it.
    EXPECT_EQ(model->content(), AppStoreModel::Content::list);
    EXPECT_TRUE(model->showsEmptyState());
    EXPECT_EQ(model->emptyStateTitle(), "No apps available");
    EXPECT_EQ(model->emptyStateDetail(), "Apps will appear here when they are published.");

    // The leading space and the apostrophe check that the title quotes the search as typed,
    // neither trimmed nor escaped. The hint about publishing is dropped because a search is what
    // emptied the list.
    model->setSearchText(" it's");
    EXPECT_EQ(model->emptyStateTitle(), "No apps match ' it's'");
    EXPECT_FALSE(model->emptyStateDetail());
}

TEST_F(AppStoreModelTest, SearchNarrowsOnlyTheAvailableList) {
    test::writeInstalledApp(defaultRoot(), "tasks", "Tasks", "1.0");
    // No install starts in this test, so nothing is fetched from this URL.
    RegistryVersion record{"1.0", "http://127.0.0.1:9/x.zip", {}};
    server_.serve("/index.json",
                  test::registryIndex({
                      {"notes", "Notes", "Write things down", "Ada Writer", "1.0", {record}},
                      {"tasks", "Tasks", "Track your tasks", "Someone", "2.0", {record}},
                      {"photos", "Photo Album", "Pictures and notes", "Grace", "1.0", {record}},
                      {"music", "Müsic", "ÄRGER and joy", "Straße Inc", "1.0", {record}},
                  }));
    auto state = startWithRegistry();
    auto model = appearedModel(state);

    struct Case {
        std::string search;
        std::vector<std::string> available;
    };
    // A search matches the name, description or author. "NOTES" finds "Notes" by name and "Photo
    // Album" by its description "Pictures and notes". With a leading space just the second is
    // left, because "Notes" begins its field; trimming the search would bring both back. "ärger"
    // finds "ÄRGER and joy", which lower-casing of ASCII letters alone would miss.
    const std::vector<Case> cases{
        {"", {"notes", "photos", "music"}},          // everything not installed, in the index's order
        {"NOTES", {"notes", "photos"}},              // capitals find the name and the description
        {"grace", {"photos"}},                       // the author
        {" notes", {"photos"}},                      // a leading space must be matched as it is
        {"ärger", {"music"}},                        // Unicode lower-casing
        {"MÜSIC", {"music"}},
        {"tasks", {}},                               // installed apps never appear here
        {"nothing like this", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("search '" + c.search + "'");
        model->setSearchText(c.search);
        EXPECT_EQ(idsOf(model->availableApps()), c.available);
        // The installed row keeps its registry entry whatever the search hides.
        auto pairs = model->installedWithUpdates();
        // These two are fatal because the lines after them index the list and dereference the
        // registry entry.
        ASSERT_EQ(pairs.size(), 1u);
        ASSERT_TRUE(pairs[0].registry);
        EXPECT_EQ(pairs[0].registry->latestVersion, "2.0");
        EXPECT_TRUE(model->showsInstalledSection());
        // The section goes away with its last row, so the expected value follows from the case's
        // own list.
        EXPECT_EQ(model->showsAvailableSection(), !c.available.empty());
        // With an app installed, a search without a match shows no empty state.
        EXPECT_FALSE(model->showsEmptyState());
    }
}

// Names are compared by code point after composing them, with no case folding: "Z" (U+005A) comes
// before "a" (U+0061), and "é" (U+00E9) after "b". The app e2 stores "e" plus U+0301; compared as
// stored it would begin with U+0065 and land before e1. Composed, it is "étéz", which has "été" as
// its prefix and so follows it. The order of the ids, with z last, would differ from the expected
// one.
TEST_F(AppStoreModelTest, InstalledAppsAreSortedByCodePointsOfTheirComposedNames) {
    test::writeInstalledApp(defaultRoot(), "a", "alpha", "1");
    test::writeInstalledApp(defaultRoot(), "z", "Zeta", "1");
    test::writeInstalledApp(defaultRoot(), "e1", "\xC3\xA9t\xC3\xA9", "1");     // "été" composed
    test::writeInstalledApp(defaultRoot(), "e2", "e\xCC\x81t\xC3\xA9z", "1");  // "e" + combining acute
    test::writeInstalledApp(defaultRoot(), "b", "beta", "1");
    server_.serve("/index.json", test::registryIndex({}));
    auto state = startWithRegistry();
    auto model = appearedModel(state);

    // The last name is still decomposed: composing is done for the comparison, while the name
    // itself stays as the manifest has it.
    EXPECT_EQ(namesOf(model->installedApps()),
              (std::vector<std::string>{"Zeta", "alpha", "beta", "\xC3\xA9t\xC3\xA9", "e\xCC\x81t\xC3\xA9z"}));
}

TEST_F(AppStoreModelTest, InstalledRowsOfferAnUpdateOnlyForANewerRegistryVersion) {
    struct Case {
        std::string installed;
        std::string latest;
        bool update;
    };
    // The registry's version is the candidate and the installed one the reference. 1.10 beats 1.2
    // because parts are compared as numbers, and missing parts count as zero, so 1.0.0 and 1.0 are
    // equal. "1..4" loses its empty part and becomes 1.4, newer than 1.3. "1.+1" reads as 1.1,
    // which equals the installed version and offers nothing.
    const std::vector<Case> cases{
        {"1.2", "1.10", true},  {"1.10", "1.9", false}, {"1.0.0", "1.0", false}, {"1", "1.0.0", false},
        {"1", "1.0.1", true},   {"1.9.9", "2", true},   {"2.0", "2.0-beta", false}, {"1.0", "1.0", false},
        {"1.3", "1..4", true},  {"1.1", "1.+1", false},
    };
    std::vector<RegistryApp> registry;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The id carries the case's index, so a row can be traced back to its case whatever order
        // the model lists the rows in.
        std::string id = "app" + std::to_string(i);
        test::writeInstalledApp(defaultRoot(), id, id, cases[i].installed);
        // The latest version is listed as a record too. No button is pressed here, so its URL is
        // not used.
        registry.push_back({id, id, "", "", cases[i].latest, {{cases[i].latest, "http://127.0.0.1:9/a.zip", {}}}});
    }
    test::writeInstalledApp(defaultRoot(), "unlisted", "unlisted", "1.0");
    server_.serve("/index.json", test::registryIndex(registry));
    auto state = startWithRegistry();
    auto model = appearedModel(state);

    for (const InstalledAppRowModel& row : model->installedRows()) {
        SCOPED_TRACE(row.app.id + " " + row.app.version);
        // Has to be handled before the index is read from the id: "unlisted" has no number after
        // its third letter, and std::stoul would throw.
        if (row.app.id == "unlisted") {
            EXPECT_FALSE(row.registryEntry);
            EXPECT_FALSE(row.updateAvailable());
            EXPECT_FALSE(row.showsUpdateButton());
            EXPECT_TRUE(row.showsUninstallButton());
            continue;
        }
        // "app7" without its first three letters is "7", the eighth case. at() throws if an id
        // does not belong to the table.
        const Case& c = cases.at(std::stoul(row.app.id.substr(3)));
        EXPECT_EQ(row.updateAvailable(), c.update) << "latest " << c.latest;
        EXPECT_EQ(row.showsUpdateButton(), c.update);
        // The row shows the version that is installed; the registry's version appears in the
        // button title alone.
        EXPECT_EQ(row.versionText(), "v" + c.installed);
        if (c.update) {
            EXPECT_EQ(row.updateButtonTitle(), "Update to v" + c.latest);
        }
        EXPECT_FALSE(row.isInstalling);
    }
}

// Calls the comparison directly, without a server or state. The rule that the cases pin down:
// split at the dots, drop parts that are empty or no 64-bit signed integer, pad the shorter side
// with zeros and compare number by number from the left. Equal versions are not newer, in either
// direction.
TEST(InstalledAppRowVersions, NewerVersionRule) {
    struct Case {
        std::string candidate;
        std::string reference;
        bool newer;
    };
    // Signs are read as part of the number: "1.+1" and "1.1" are equal both ways, and 1.0 is newer
    // than "1.-1" because 0 is above -1. "1..2" is 1.2 and not 1.0.2, or it would not beat 1.1. An
    // empty version has no parts and counts as zeros, so it equals "0" and loses to 0.0.1. In
    // "2.0-beta" the part "0-beta" is no number, which leaves 2, equal to 2.0. The pair ending in
    // 807 and 806 would compare equal if the parts went through a double.
    const std::vector<Case> cases{
        {"1.10", "1.9", true},
        {"1.9", "1.10", false},
        {"1.0.1", "1", true},
        {"2", "1.9.9", true},
        {"1.0", "1", false},
        {"1", "1.0.0", false},
        {"1..2", "1.1", true},
        {"1..2", "1.2", false},
        {"", "0", false},
        {"0.0.1", "", true},
        {"2.0-beta", "2.0", false},
        {"beta", "1", false},
        {"1.+1", "1.1", false},
        {"1.1", "1.+1", false},
        {"1.-1", "1.0", false},
        {"1.0", "1.-1", true},
        {"1.99999999999999999999", "1.0", false},  // beyond 64 bits: dropped
        {"1.9223372036854775807", "1.9223372036854775806", true},
        {".1.", "1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InstalledAppRowModel::isNewerVersion(c.candidate, c.reference), c.newer)
            << "'" << c.candidate << "' against '" << c.reference << "'";
    }
}

TEST_F(AppStoreModelTest, RegistryInstallReportsProgressInOrderAndShowsTheAppAsInstalled) {
    auto record = serveBundle("/notes-1.zip", test::appBundle("notes", "Notes", "1.0"));
    server_.serve("/index.json", test::registryIndex({notesApp("1.0", record)}));
    auto state = startWithRegistry();
    auto model = appearedModel(state);
    ASSERT_EQ(model->availableRows().size(), 1u);

    std::vector<double> progress;
    // The listener takes the shared pointer by reference; a copy held inside the model's own
    // signal would keep the model alive. The returned connection is ignored, and the listener
    // stays connected all the same.
    model->changed().connect([&] {
        // The signal can fire several times at the same progress, so a value is recorded when it
        // differs from the last one. Values outside the install are left out, such as the 0 the
        // model goes back to at the end.
        if (model->isInstalling("notes") && (progress.empty() || progress.back() != model->installProgress("notes"))) {
            progress.push_back(model->installProgress("notes"));
        }
    });
    model->availableRows().front().onInstall();
    // Already true before the main loop runs again: the click marks the install as started, which
    // leaves no gap for a second click.
    EXPECT_TRUE(model->isInstalling("notes"));
    EXPECT_FALSE(model->installFromFileEnabled());
    auto rows = model->availableRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].isInstalling);
    ASSERT_TRUE(main().runUntil([&] { return !model->hasRegistryInstalls(); }));

    // The leading 0 shows that the start is announced before any work is done, and the closing 1.0
    // that the end is announced while the app still counts as installing. The doubles can be
    // compared exactly because they are fixed steps, not sums.
    EXPECT_EQ(progress, (std::vector<double>{0, 0.1, 0.4, 0.5, 0.7, 0.8, 0.9, 1.0}));
    EXPECT_EQ(model->installProgress("notes"), 0);
    EXPECT_FALSE(model->errorMessage());
    EXPECT_TRUE(model->installFromFileEnabled());
    ASSERT_EQ(model->installedApps().size(), 1u);
    EXPECT_EQ(model->installedApps()[0].version, "1.0");
    // The app has moved from one list to the other without the registry being loaded again.
    EXPECT_TRUE(model->availableApps().empty());
    EXPECT_TRUE(fs::is_regular_file(state->appsDirectory() / "notes" / "index.html"));
}

TEST_F(AppStoreModelTest, UpdateReplacesTheInstalledVersionAndAFailedOneLeavesItIntact) {
    test::writeInstalledApp(defaultRoot(), "notes", "Notes", "1.0");
    std::string update = test::appBundle("notes", "Notes", "2.0");
    auto record = serveBundle("/notes-2.zip", update);
    // Has the length and the digits of a real SHA-256 value but belongs to other bytes, so the
    // install fails at comparing the hash and not for a missing or malformed one. The bundle
    // itself is good and is used again below.
    record.sha256 = std::string(64, 'a');
    server_.serve("/index.json", test::registryIndex({notesApp("2.0", record)}));
    auto state = startWithRegistry();
    auto model = appearedModel(state);

    auto rows = model->installedRows();
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(rows[0].showsUpdateButton());
    rows[0].onUpdate();
    // While the update runs the row shows its progress and no buttons, the badge stays.
    rows = model->installedRows();
    EXPECT_TRUE(rows[0].isInstalling);
    EXPECT_FALSE(rows[0].showsUpdateButton());
    EXPECT_FALSE(rows[0].showsUninstallButton());
    // The badge depends on the two versions alone, while the button also needs the app to be idle.
    EXPECT_TRUE(rows[0].updateAvailable());
    ASSERT_TRUE(main().runUntil([&] { return !model->hasRegistryInstalls(); }));

    EXPECT_EQ(model->errorMessage(), "Failed to install Notes: Hash mismatch. Expected: " + std::string(64, 'a') +
                                         ", got: " + Sha256::hex(update));
    EXPECT_EQ(model->installProgress("notes"), 0);
    // The version is checked in the state and then in the manifest on disk, since either could
    // have changed without the other.
    ASSERT_EQ(state->apps().size(), 1u);
    EXPECT_EQ(state->apps()[0].version, "1.0");
    EXPECT_EQ(AppManifest::decode(test::readFileForTest(state->appsDirectory() / "notes" / "manifest.json")).version,
              "1.0");

    // With the right hash the update replaces version 1.0; starting it clears the old error.
    record.sha256 = Sha256::hex(update);
    server_.serve("/index.json", test::registryIndex({notesApp("2.0", record)}));
    // The model still holds the entry with the wrong hash; without this load the second update
    // would fail like the first.
    forceLoad(*model);
    model->installedRows().front().onUpdate();
    EXPECT_FALSE(model->errorMessage());
    ASSERT_TRUE(main().runUntil([&] { return !model->hasRegistryInstalls(); }));
    EXPECT_FALSE(model->errorMessage());
    ASSERT_EQ(state->apps().size(), 1u);
    EXPECT_EQ(state->apps()[0].version, "2.0");
    EXPECT_FALSE(model->installedRows().front().updateAvailable());
}

TEST_F(AppStoreModelTest, EntriesWithoutAUsableLatestVersionInstallNothing) {
    test::writeInstalledApp(defaultRoot(), "old", "Old", "1.0");
    // Two ways to have nothing to install. "old" announces 3.0 but lists just a record for 2.0,
    // and the model must not fall back to that one. The URL of "badurl" holds a space and a broken
    // percent escape, so it cannot be parsed.
    server_.serve("/index.json",
                  test::registryIndex({
                      {"old", "Old", "", "", "3.0", {{"2.0", server_.url("/old-2.zip"), {}}}},
                      {"badurl", "Bad URL", "", "", "1.0", {{"1.0", "http://exa mple/%zz", {}}}},
                  }));
    auto state = startWithRegistry();
    auto model = appearedModel(state);

    // The badge and button still show for the missing record; pressing it changes nothing.
    auto installed = model->installedRows();
    ASSERT_TRUE(installed.front().showsUpdateButton());
    // Connected after the load has ended, so the count covers the two clicks and nothing else.
    int changes = 0;
    model->changed().connect([&] { ++changes; });
    installed.front().onUpdate();
    model->availableRows().front().onInstall();
    // No change signal means that the clicks were dropped before any progress or error was set.
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(model->hasRegistryInstalls());
    // Gives a download that was started by mistake time to reach the server before its requests
    // are counted.
    main().runFor(std::chrono::milliseconds(100));
    EXPECT_EQ(server_.requestCount("/old-2.zip"), 0);
}

TEST_F(AppStoreModelTest, UninstallHappensOnlyAfterConfirmation) {
    // The quotes in the name check that the message inserts it as it is, without escaping.
    test::writeInstalledApp(defaultRoot(), "notes", "Say \"hi\"", "1.0");
    server_.serve("/index.json", test::registryIndex({}));
    auto state = startWithRegistry();
    auto model = appearedModel(state);

    // Asking for the removal just stores the app and opens the question; nothing is deleted until
    // confirmUninstall().
    model->installedRows().front().onUninstall();
    EXPECT_TRUE(model->showUninstallConfirmation());
    EXPECT_EQ(model->uninstallAlertMessage(),
              "Are you sure you want to uninstall \"Say \"hi\"\"? Views using this app will no longer work.");
    model->cancelUninstall();
    EXPECT_FALSE(model->showUninstallConfirmation());
    EXPECT_FALSE(model->appToUninstall());
    // A removal would run on after the call, so the loop gets some time before the directory is
    // checked.
    main().runFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(state->appsDirectory() / "notes"));
    EXPECT_EQ(state->apps().size(), 1u);

    model->installedRows().front().onUninstall();
    // Closes the question at once but keeps the app until the removal ends, which makes
    // appToUninstall() the flag to wait on, after a failure as well.
    model->confirmUninstall();
    EXPECT_FALSE(model->showUninstallConfirmation());
    EXPECT_TRUE(model->appToUninstall());  // until the removal ends
    ASSERT_TRUE(main().runUntil([&] { return !model->appToUninstall(); }));
    EXPECT_FALSE(fs::exists(state->appsDirectory() / "notes"));
    EXPECT_TRUE(state->apps().empty());
    EXPECT_TRUE(model->installedApps().empty());
    EXPECT_FALSE(model->errorMessage());
}

TEST_F(AppStoreModelTest, FailedUninstallShowsItsMessageAndKeepsTheList) {
    test::writeInstalledApp(defaultRoot(), "notes", "Notes", "1.0");
    server_.serve("/index.json", test::registryIndex({}));
    auto state = startWithRegistry();
    auto model = appearedModel(state);

    model->installedRows().front().onUninstall();
    // Has to come after the state has loaded: the model must still list the app while its
    // directory is gone.
    fs::remove_all(state->appsDirectory() / "notes");  // gone behind the card's back
    model->confirmUninstall();
    ASSERT_TRUE(main().runUntil([&] { return !model->appToUninstall(); }));
    // The outer part of the message uses the app's name, the inner part its id.
    EXPECT_EQ(model->errorMessage(), "Failed to uninstall Notes: App not installed: notes");
    // No rescan after a failure: the card still lists what it knew.
    EXPECT_EQ(state->apps().size(), 1u);
}

TEST_F(AppStoreModelTest, LocalFileInstall) {
    server_.serve("/index.json", "unavailable", 503);
    auto state = startWithRegistry();
    auto model = appearedModel(state);
    ASSERT_TRUE(model->errorMessage());
    // Holds the ZIP files and has to outlive the installs that read them.
    test::TempDir files;

    // Dismissing the chooser changes nothing, the error text included.
    int changes = 0;
    // The connection is kept here so that it can be cut before the real installs, which do signal
    // changes.
    auto counter = model->changed().connect([&] { ++changes; });
    model->installFromFile(std::nullopt);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(model->errorMessage(), "Failed to fetch app registry: HTTP 503");
    counter.disconnect();

    // A file that is no app bundle.
    fs::path broken = files.path() / "broken.zip";
    // A readable archive without a manifest, so the failure comes from looking for the manifest
    // and not from opening the ZIP.
    test::ZipBuilder().file("readme.txt", "no manifest").writeTo(broken);
    model->installFromFile(broken);
    EXPECT_TRUE(model->isInstallingLocal());
    EXPECT_FALSE(model->installFromFileEnabled());
    // Starting an install clears the registry error shown until then, so the text checked below
    // must come from this install.
    EXPECT_FALSE(model->errorMessage());
    ASSERT_TRUE(main().runUntil([&] { return !model->isInstallingLocal(); }));
    EXPECT_EQ(model->errorMessage(), "Failed to install: Invalid app bundle: Missing manifest.json");
    EXPECT_TRUE(state->apps().empty());

    // A good bundle: progress in order, then the app is listed and the error is gone.
    fs::path bundle = files.path() / "notes.zip";
    test::ZipBuilder()
        .file("manifest.json", test::manifestJson("notes", "Notes", "1.2.3"))
        .file("index.html", "<h1>Notes</h1>")
        .writeTo(bundle);
    std::vector<double> progress;
    // Records distinct steps in the same way as the registry install test, but from the progress
    // kept for local files, which is separate from that of the registry installs.
    model->changed().connect([&] {
        if (model->isInstallingLocal() && (progress.empty() || progress.back() != model->localInstallProgress())) {
            progress.push_back(model->localInstallProgress());
        }
    });
    test::LogCapture lines;
    model->installFromFile(bundle);
    ASSERT_TRUE(main().runUntil([&] { return !model->isInstallingLocal(); }));
    // Fewer steps than a registry install, which also has a download to report. Both begin at 0
    // and announce 1.0 before they end.
    EXPECT_EQ(progress, (std::vector<double>{0, 0.2, 0.5, 0.7, 0.9, 1.0}));
    EXPECT_EQ(model->localInstallProgress(), 0);
    EXPECT_FALSE(model->errorMessage());
    ASSERT_EQ(state->apps().size(), 1u);
    EXPECT_EQ(state->apps()[0].id, "notes");
    EXPECT_TRUE(lines.contains("[AppStoreView] Installed Notes v1.2.3 from local file"));
    // The chosen file belongs to the user and is left where it was.
    EXPECT_TRUE(fs::exists(bundle));
}

// The whole round against the development registry: install with the hash checked, update,
// a bundle that no longer matches its listed hash, a local ZIP and an uninstall.
TEST_F(AppStoreModelTest, DevelopmentRegistryRound) {
    test::TempDir registry;
    // Writes the bundle first and then an index that names just this version. Both streams are
    // temporaries that close at the end of their statements, so the files are complete when the
    // call returns. The JSON gives no hash, yet the model's entry holds one later on: it is added
    // on the way from the server.
    auto publish = [&](const std::string& version, const std::string& bundle) {
        std::ofstream(registry.path() / ("notes-" + version + ".zip"), std::ios::binary) << bundle;
        std::ofstream(registry.path() / "registry.json")
            << R"({"apps": [{"id": "notes", "name": "Notes", "description": "d", "author": "a", "latestVersion": ")"
            << version << R"(", "versions": [{"version": ")" << version << R"(", "bundle": "notes-)" << version
            << R"(.zip"}]}]})";
    };
    publish("1.0", test::appBundle("notes", "Notes", "1.0"));
    test::DevServer devserver("--registry '" + registry.path().string() + "'");
    AppState::Settings settings;
    settings.registryURL = devserver.authURL() + "/registry/index.json";
    auto state = startLoaded(settings);
    // Only a fetched index will do here, unlike in startWithRegistry(): a failed check would mean
    // that the development server does not work.
    ASSERT_TRUE(main().runUntil([&] { return log().containsFragment("[AppRegistry] Fetched "); }));
    main().runFor(std::chrono::milliseconds(20));
    auto model = appearedModel(state);
    // Returns the result of the wait instead of checking it, so that a timeout is reported at the
    // line that waited and ends the test there.
    auto waitForInstall = [&] { return main().runUntil([&] { return !model->hasRegistryInstalls(); }); };

    ASSERT_EQ(model->availableRows().size(), 1u);
    model->availableRows().front().onInstall();
    ASSERT_TRUE(waitForInstall());
    EXPECT_FALSE(model->errorMessage());
    ASSERT_EQ(state->apps().size(), 1u);
    EXPECT_EQ(state->apps()[0].version, "1.0");

    publish("2.0", test::appBundle("notes", "Notes", "2.0"));
    forceLoad(*model);
    // Copies the row, since the vector it comes from is gone after this line.
    auto row = model->installedRows().front();
    ASSERT_TRUE(row.updateAvailable());
    row.onUpdate();
    ASSERT_TRUE(waitForInstall());
    EXPECT_FALSE(model->errorMessage());
    EXPECT_EQ(state->apps()[0].version, "2.0");
    // The page's text differs between versions, so this shows that the files were replaced and not
    // just the manifest.
    EXPECT_EQ(test::readFileForTest(state->appsDirectory() / "notes" / "index.html"), "<h1>Notes 2.0</h1>");

    // The listed hash is that of the bundle when the index was read; the bundle then changes.
    publish("3.0", test::appBundle("notes", "Notes", "3.0"));
    forceLoad(*model);
    // Copied before the bundle is overwritten, as the expected message needs the old hash next to
    // the new one.
    std::string listedHash = *model->registryApps().front().latest()->sha256;
    std::string replaced = test::appBundle("notes", "Notes", "3.0-other");
    // Changes the ZIP alone and loads no index afterwards, so the model still expects the hash of
    // the first 3.0 bundle.
    std::ofstream(registry.path() / "notes-3.0.zip", std::ios::binary) << replaced;
    model->installedRows().front().onUpdate();
    ASSERT_TRUE(waitForInstall());
    EXPECT_EQ(model->errorMessage(),
              "Failed to install Notes: Hash mismatch. Expected: " + listedHash + ", got: " + Sha256::hex(replaced));
    // Reads the apps from disk again, so the 2.0 below is what the failed update left there and
    // not a value remembered from before.
    main().run(state->rescanApps());
    EXPECT_EQ(state->apps()[0].version, "2.0");

    // A local ZIP: the Checklist sample the build made.
    model->installFromFile(fs::path(test::binaryDir()) / "examples" / "apps" / "checklist.zip");
    ASSERT_TRUE(main().runUntil([&] { return !model->isInstallingLocal(); }));
    EXPECT_FALSE(model->errorMessage());
    EXPECT_EQ(namesOf(model->installedApps()), (std::vector<std::string>{"Checklist", "Notes"}));

    // The last app is Notes, as the list is sorted by name and was checked just above.
    model->requestUninstall(model->installedApps().back());
    model->confirmUninstall();
    ASSERT_TRUE(main().runUntil([&] { return !model->appToUninstall(); }));
    EXPECT_EQ(namesOf(model->installedApps()), std::vector<std::string>{"Checklist"});
    EXPECT_FALSE(fs::exists(state->appsDirectory() / "notes"));
}

// Two apps install at once: each row shows its own install, and while an app installs no
// second install of it starts, from any row (one kept from before, or one made afresh) or
// from a file, also after the other app's install has ended.
TEST_F(AppStoreModelTest, OneInstallPerAppAtATime) {
    auto notes = serveBundle("/notes.zip", test::appBundle("notes", "Notes", "1.0"));
    auto checklist = serveBundle("/checklist.zip", test::appBundle("checklist", "Checklist", "1.0"));
    // This record does not go through notesApp(), so its version is set here; left empty, it would
    // not match the entry's latest version.
    checklist.version = "1.0";
    server_.serve("/index.json",
                  test::registryIndex({notesApp("1.0", notes), {"checklist", "Checklist", "", "", "1.0", {checklist}}}));
    // Set before anything is requested, so the notes download stays unanswered until it is
    // released and the checklist install can finish in the meantime.
    server_.hold("/notes.zip");
    auto state = startWithRegistry();
    auto model = appearedModel(state);
    test::LogCapture lines;

    auto rows = model->availableRows();
    ASSERT_EQ(rows.size(), 2u);
    rows[0].onInstall();
    rows[1].onInstall();
    ASSERT_TRUE(main().runUntil([&] { return !model->isInstalling("checklist"); }));
    ASSERT_EQ(state->apps().size(), 1u);
    EXPECT_EQ(state->apps()[0].id, "checklist");
    // Waits until the request has reached the server, which makes sure that the notes install is
    // in its download when its progress is read.
    ASSERT_TRUE(main().runUntil([&] { return server_.heldCount("/notes.zip") == 1; }));

    // The notes install still runs, with its own progress; its row says so.
    EXPECT_TRUE(model->isInstalling("notes"));
    // 0.1 is the step announced before the download is answered; the finished checklist install
    // has neither reset nor advanced it.
    EXPECT_EQ(model->installProgress("notes"), 0.1);
    auto now = model->availableRows();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_TRUE(now[0].isInstalling);
    EXPECT_EQ(now[0].installProgress, 0.1);
    EXPECT_FALSE(model->installFromFileEnabled());

    int changes = 0;
    auto counter = model->changed().connect([&] { ++changes; });
    // This row was made before the install began and still says that nothing is installing, so the
    // model has to refuse the click by its current state and not by what the row shows.
    rows[0].onInstall();
    now[0].onInstall();
    test::TempDir files;
    // Holds the same app id with version 9.9, so it would show in the manifest at the end if this
    // install got through.
    test::ZipBuilder()
        .file("manifest.json", test::manifestJson("notes", "Notes", "9.9"))
        .file("index.html", "<h1>Notes</h1>")
        .writeTo(files.path() / "notes.zip");
    model->installFromFile(files.path() / "notes.zip");
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(model->isInstallingLocal());
    // Cut before the download is released, because the rest of the notes install signals changes
    // of its own.
    counter.disconnect();

    server_.release("/notes.zip");
    ASSERT_TRUE(main().runUntil([&] { return !model->hasRegistryInstalls(); }));
    // Leaves time for a second install that was merely queued to start before requests and log
    // lines are counted.
    main().runFor(std::chrono::milliseconds(100));
    EXPECT_EQ(server_.requestCount("/notes.zip"), 1);
    auto installs = lines.lines();
    EXPECT_EQ(std::count(installs.begin(), installs.end(), "[AppInstaller] Installing notes from " + notes.url), 1);
    EXPECT_EQ(state->apps().size(), 2u);
    EXPECT_EQ(AppManifest::decode(test::readFileForTest(state->appsDirectory() / "notes" / "manifest.json")).version,
              "1.0");
    EXPECT_FALSE(model->errorMessage());
}

// The app a ZIP file holds is known only once it is opened, so no registry install or update
// starts while a file installs: the rows' buttons take no clicks meanwhile.
TEST_F(AppStoreModelTest, RegistryInstallsWaitWhileAFileInstalls) {
    test::writeInstalledApp(defaultRoot(), "old", "Old", "1.0");
    // The registry offers 2.0 and the file holds 1.0, so the manifest tells at the end which of
    // the two was installed.
    auto notes = serveBundle("/notes.zip", test::appBundle("notes", "Notes", "2.0"));
    auto old = serveBundle("/old.zip", test::appBundle("old", "Old", "2.0"));
    old.version = "2.0";
    server_.serve("/index.json",
                  test::registryIndex({notesApp("2.0", notes), {"old", "Old", "", "", "2.0", {old}}}));
    auto state = startWithRegistry();
    auto model = appearedModel(state);
    test::TempDir files;
    test::ZipBuilder()
        .file("manifest.json", test::manifestJson("notes", "Notes", "1.0"))
        .file("index.html", "<h1>Notes</h1>")
        .writeTo(files.path() / "notes.zip");

    model->installFromFile(files.path() / "notes.zip");
    // The flag is set by the call itself, so the rows read next are those of a running file
    // install.
    ASSERT_TRUE(model->isInstallingLocal());
    auto available = model->availableRows();
    auto installed = model->installedRows();
    ASSERT_EQ(available.size(), 1u);
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_FALSE(available[0].installEnabled);
    EXPECT_FALSE(installed[0].updateEnabled);
    // Calls the callbacks although the rows are disabled: the model has to turn them down itself,
    // not rely on the view to block the clicks.
    available[0].onInstall();
    installed[0].onUpdate();
    EXPECT_FALSE(model->hasRegistryInstalls());

    ASSERT_TRUE(main().runUntil([&] { return !model->isInstallingLocal(); }));
    // A click that was put off until the file install ended would send its request now.
    main().runFor(std::chrono::milliseconds(100));
    EXPECT_EQ(server_.requestCount("/notes.zip"), 0);
    EXPECT_EQ(server_.requestCount("/old.zip"), 0);
    EXPECT_EQ(AppManifest::decode(test::readFileForTest(state->appsDirectory() / "notes" / "manifest.json")).version,
              "1.0");
    // Afterwards the rows take clicks again.
    EXPECT_TRUE(model->installedRows()[0].updateEnabled);
}

// The card may close while its work runs: the work still ends, and the installed app is listed.
TEST_F(AppStoreModelTest, InstallOutlivesTheCard) {
    auto record = serveBundle("/notes-1.zip", test::appBundle("notes", "Notes", "1.0"));
    server_.serve("/index.json", test::registryIndex({notesApp("1.0", record)}));
    auto state = startWithRegistry();
    {
        // The one shared pointer the test holds ends with this block, right after the click and
        // before the main loop has run the install.
        auto model = appearedModel(state);
        model->availableRows().front().onInstall();
    }
    // Waits on the state, because the model is no longer there to ask. The install must therefore
    // end in the state's own list of apps.
    ASSERT_TRUE(main().runUntil([&] { return state->apps().size() == 1; }));
}

}  // namespace
}  // namespace folivar
