#include "core/storage/DataMigration.h"

#include "core/storage/UserDataDirectory.h"
#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/OwnerOnly.h"

#include <array>
#include <system_error>

namespace folivar {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMarkerName = ".migrated-v2";

// The entries of the old single-namespace layout, in the order they are moved.
constexpr std::array<const char*, 5> kOldLayoutEntries = {
    "platform.sqlite", "platform.sqlite-shm", "platform.sqlite-wal", "stores", "dirty-tracker.json",
};

// exists() that also counts a dangling symbolic link, so a left-over link is replaced, not
// tripped over by the move.
bool entryExists(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

}  // namespace

void DataMigration::migrateIfNeeded(const fs::path& rootDirectory) {
    // The first step of every start that the core sees the root in; the shell may have made
    // it, or an earlier version may have, readable by everyone.
    OwnerOnly::restrictFolder(rootDirectory);
    const auto marker = rootDirectory / kMarkerName;
    if (entryExists(marker)) {
        log(kTag, "Already migrated, skipping");
        return;
    }
    if (entryExists(rootDirectory / "platform.sqlite")) {
        log(kTag, "Found old data structure, migrating to user-namespaced format...");
        migrateToAnonymous(rootDirectory);
    } else {
        log(kTag, "No old data found, fresh install");
    }
    AtomicFile::write(marker, std::string_view{});
    log(kTag, "Migration complete, marker written");
}

void DataMigration::migrateToAnonymous(const fs::path& rootDirectory) {
    const auto anonymous = UserDataDirectory::getDataDirectory(std::nullopt, rootDirectory);
    OwnerOnly::createFolder(anonymous);
    for (const char* name : kOldLayoutEntries) {
        const auto source = rootDirectory / name;
        if (!entryExists(source)) continue;
        const auto target = anonymous / name;
        if (entryExists(target)) fs::remove_all(target);
        fs::rename(source, target);
        log(kTag, std::string("Moved ") + name + " to anonymous namespace");
    }
}

void DataMigration::mergeAnonymousData(const std::string& userId, const fs::path& rootDirectory) {
    // Throws for an id that is not a plain path component, before anything is created.
    const auto userNamespace = UserDataDirectory::getDataDirectory(userId, rootDirectory);
    const auto userStores = userNamespace / "stores";
    OwnerOnly::createFolder(userNamespace);
    OwnerOnly::createFolder(userStores);

    const auto anonymousStores = UserDataDirectory::anonymousStoresDirectory(rootDirectory);
    if (!entryExists(anonymousStores)) {
        log(kTag, "No anonymous stores to merge");
        return;
    }

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(anonymousStores)) names.push_back(entry.path().filename().string());

    std::vector<std::string> copied;
    for (const auto& name : names) {
        if (UserDataDirectory::isInternalStoreName(name)) continue;
        const auto target = userStores / name;
        if (entryExists(target)) continue;
        copyStoreFolder(anonymousStores / name, target);
        log(kTag, "Copied store " + name + " to user namespace");
        copied.push_back(name);
    }

    if (!copied.empty()) mergePlatformDatabase(copied, anonymousStores, userStores);
    log(kTag, "Merged " + std::to_string(copied.size()) + " stores from anonymous to user " + userId);
}

void DataMigration::copyStoreFolder(const fs::path& source, const fs::path& target) {
    // The copy is made under a hidden name and renamed into place, so a copy that fails half-way
    // never leaves a partial store under the store's own name (a later merge would skip it as
    // already present). Hidden names are never counted or copied as stores.
    const auto partial = target.parent_path() / ("." + target.filename().string() + ".partial");
    fs::remove_all(partial);
    try {
        fs::copy(source, partial, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::rename(partial, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        throw;
    }
}

void DataMigration::mergePlatformDatabase(const std::vector<std::string>& copiedStores, const fs::path& /*fromStores*/,
                                          const fs::path& toStores) {
    // Registration in the user's platform.sqlite is the store registry's job: when it starts it
    // registers every store folder that has a metadata.json but no row. Here we only report
    // which of the copies it will pick up.
    for (const auto& name : copiedStores) {
        if (entryExists(toStores / name / "metadata.json")) {
            log(kTag, "Store " + name + " has metadata.json, will be auto-registered");
        }
    }
}

void DataMigration::clearAnonymousStores(const fs::path& rootDirectory) {
    const auto anonymousStores = UserDataDirectory::anonymousStoresDirectory(rootDirectory);
    if (!entryExists(anonymousStores)) return;
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(anonymousStores)) entries.push_back(entry.path());
    for (const auto& entry : entries) {
        const auto name = entry.filename().string();
        if (UserDataDirectory::isInternalStoreName(name)) continue;
        fs::remove_all(entry);
        log(kTag, "Cleared anonymous store: " + name);
    }
}

}  // namespace folivar
