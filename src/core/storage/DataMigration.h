#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace folivar {

// One-time move of the single-namespace layout (platform.sqlite, stores/, dirty-tracker.json
// directly in the root) into the anonymous namespace, and the copy of anonymous stores into a
// user's namespace at first sign-in.
//
// The empty marker file <root>/.migrated-v2 is the only state: once it exists the layout check
// never looks at the root again. Static and synchronous; the shell calls these one at a time.
// Every failure is the file system's error (std::filesystem::filesystem_error), or
// DataDirectoryError for a user id that is not a plain path component; nothing done before a
// failure is undone.
class DataMigration {
public:
    // The tag of its log lines.
    static constexpr const char* kTag = "DataMigration";

    // Moves an old layout into data/anonymous/ when <root>/platform.sqlite exists, then writes
    // the marker. Without the marker after a failure, the next start checks again.
    static void migrateIfNeeded(const std::filesystem::path& rootDirectory);

    // Copies every anonymous store folder (not "_" or "." names) that the user's namespace does
    // not have yet into <root>/data/users/<userId>/stores/. The anonymous stores stay. No
    // registry row is written: the user's store registry registers the copied folders from
    // their metadata.json when it next starts.
    static void mergeAnonymousData(const std::string& userId, const std::filesystem::path& rootDirectory);

    // Removes every anonymous store folder of the user's own; stops at the first failure.
    static void clearAnonymousStores(const std::filesystem::path& rootDirectory);

private:
    static void migrateToAnonymous(const std::filesystem::path& rootDirectory);
    static void mergePlatformDatabase(const std::vector<std::string>& copiedStores,
                                      const std::filesystem::path& fromStores, const std::filesystem::path& toStores);
    static void copyStoreFolder(const std::filesystem::path& source, const std::filesystem::path& target);
};

}  // namespace folivar
