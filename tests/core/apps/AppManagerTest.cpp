/*
 * Exercises AppManager on real folders: each test writes manifests below a temporary Apps folder,
 * scans it, and compares the returned apps, the lookups and the log lines. The scan fills the list
 * that the lookups answer from, so a change on disk stays unseen until the next scan. A folder
 * that cannot be loaded is skipped, with or without a log line, and does not make the scan fail.
 */
#include "core/apps/AppManager.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace folivar {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::TempDir;

// Creates the parent folders first, since ofstream does not. The stream is a temporary, so the
// file is flushed and closed when the statement ends, before any scan reads it.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string manifestJSON(const std::string& id, const std::string& name, const std::string& version = "1.0.0") {
    return R"({"id": ")" + id + R"(", "name": ")" + name + R"(", "version": ")" + version +
           R"(", "entry": "index.html"})";
}

class AppManagerTest : public ::testing::Test {
protected:
    TempDir root;
    fs::path apps = root / "Apps";
    LogCapture logs;
};

TEST_F(AppManagerTest, MissingAppsFolderIsCreatedAndScannedEmpty) {
    AppManager manager(apps);
    EXPECT_FALSE(fs::exists(apps));  // creating the manager touches nothing
    EXPECT_TRUE(runSync(manager.scanApps()).empty());
    EXPECT_TRUE(fs::is_directory(apps));
    EXPECT_TRUE(logs.contains("[AppManager] Created apps directory: " + apps.string()));
    // The scan that creates the folder ends without a count; only the second scan, which finds the
    // folder in place, logs "Found 0".
    EXPECT_FALSE(logs.containsFragment("Found"));

    EXPECT_TRUE(runSync(manager.scanApps()).empty());
    EXPECT_TRUE(logs.contains("[AppManager] Found 0 app(s)"));
}

TEST_F(AppManagerTest, ScanLoadsValidFoldersAndSkipsTheRest) {
    // The one folder that should load. Each entry after it has a different reason to be left out.
    writeFile(apps / "notes" / "manifest.json", manifestJSON("notes", "Notes", "2.1"));
    writeFile(apps / "readme.txt", "a plain file");
    writeFile(apps / ".hidden" / "manifest.json", manifestJSON("hidden", "Hidden"));
    fs::create_directories(apps / "empty");
    writeFile(apps / "noentry" / "manifest.json", R"({"id": "x", "name": "X", "version": "1"})");
    writeFile(apps / "numver" / "manifest.json", R"({"id": "y", "name": "Y", "version": 2, "entry": "i"})");
    // This manifest decodes, but its entry climbs out of the bundle; the scan reports that in the
    // same way as a parse failure.
    writeFile(apps / "escape" / "manifest.json", R"({"id": "z", "name": "Z", "version": "1", "entry": "../i"})");
    // The target holds a valid manifest, so being reached through a link is the only thing that
    // keeps it out.
    writeFile(root / "elsewhere" / "manifest.json", manifestJSON("linked", "Linked"));
    fs::create_directory_symlink(root / "elsewhere", apps / "linked");

    AppManager manager(apps);
    auto found = runSync(manager.scanApps());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, "notes");
    EXPECT_EQ(found[0].bundlePath, apps / "notes");

    EXPECT_TRUE(logs.contains("[AppManager] Loaded app: Notes (notes) v2.1"));
    EXPECT_TRUE(logs.contains("[AppManager] Skipping empty: no manifest.json"));
    for (const char* folder : {"noentry", "numver", "escape"}) {
        EXPECT_TRUE(logs.containsFragment("[AppManager] Failed to parse manifest at " +
                                          (apps / folder / "manifest.json").string() + ": "))
            << folder;
    }
    EXPECT_FALSE(logs.containsFragment("hidden"));
    EXPECT_FALSE(logs.containsFragment("readme"));
    // The fragment lacks its first letter so that it matches both the folder "linked" and the name
    // "Linked".
    EXPECT_FALSE(logs.containsFragment("inked"));
    EXPECT_TRUE(logs.contains("[AppManager] Found 1 app(s)"));
    // One loaded, one without a manifest, three failed and one count make six, so the plain file,
    // the hidden folder and the link are passed over silently.
    EXPECT_EQ(logs.lines().size(), 6u);
}

TEST_F(AppManagerTest, DuplicateIdsKeepOneAppAndFolderNameNeedNotMatchId) {
    writeFile(apps / "first" / "manifest.json", manifestJSON("same", "First"));
    writeFile(apps / "second" / "manifest.json", manifestJSON("same", "Second"));
    writeFile(apps / "x" / "manifest.json", manifestJSON("y", "Why"));

    AppManager manager(apps);
    auto found = runSync(manager.scanApps());
    // Three folders hold two distinct IDs. Both "same" folders are logged as loaded, but the count
    // is taken after duplicates have collapsed.
    EXPECT_EQ(found.size(), 2u);
    EXPECT_TRUE(logs.contains("[AppManager] Loaded app: First (same) v1.0.0"));
    EXPECT_TRUE(logs.contains("[AppManager] Loaded app: Second (same) v1.0.0"));
    EXPECT_TRUE(logs.contains("[AppManager] Found 2 app(s)"));
    auto same = manager.getApp("same");
    ASSERT_TRUE(same);
    // Directory order is not fixed, so either folder may win; callers must not rely on which.
    EXPECT_TRUE(same->name == "First" || same->name == "Second");
    // The path comes from the folder "x" where the manifest was found and is not built from the ID
    // "y".
    EXPECT_EQ(manager.getBundleURL("y"), apps / "x");
}

TEST_F(AppManagerTest, LookupsReadTheLastScan) {
    writeFile(apps / "b" / "manifest.json", manifestJSON("b", "Beta"));
    writeFile(apps / "a" / "manifest.json", manifestJSON("a", "Alpha"));
    writeFile(apps / "c" / "manifest.json", manifestJSON("c", "Alpha"));
    AppManager manager(apps);
    // Nothing is listed before the first scan, although the folders already exist.
    EXPECT_TRUE(manager.listApps().empty());
    runSync(manager.scanApps());

    auto listed = manager.listApps();
    ASSERT_EQ(listed.size(), 3u);
    // The list is ordered by name, not by ID or by creation. Two apps share "Alpha", and their
    // order between themselves is left open.
    EXPECT_EQ(listed[0].name, "Alpha");
    EXPECT_EQ(listed[1].name, "Alpha");
    EXPECT_EQ(listed[2].name, "Beta");
    EXPECT_EQ(manager.getEntryURL("b"), apps / "b" / "index.html");
    EXPECT_FALSE(manager.getApp("zzz"));
    EXPECT_FALSE(manager.getBundleURL("zzz"));
    EXPECT_FALSE(manager.getEntryURL("zzz"));
    EXPECT_EQ(manager.getAppsDirectory(), apps);

    // Removed on disk: still listed until the next scan.
    fs::remove_all(apps / "b");
    EXPECT_TRUE(manager.getApp("b"));
    runSync(manager.scanApps());
    EXPECT_FALSE(manager.getApp("b"));
}

TEST_F(AppManagerTest, UnreadableAppsFolderGivesAnEmptyList) {
    // The path exists, so it is not created as a folder, but it is a plain file and cannot be
    // listed. The scan logs this and returns an empty list instead of throwing.
    writeFile(apps, "not a folder");
    AppManager manager(apps);
    EXPECT_TRUE(runSync(manager.scanApps()).empty());
    EXPECT_TRUE(logs.contains("[AppManager] Failed to enumerate apps directory"));
}

}  // namespace
}  // namespace folivar
