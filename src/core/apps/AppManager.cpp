/*
 * Keeps an in-memory map of app manifests, keyed by manifest id, built from the folders on disk. A
 * scan empties the map, lists the apps folder, then hands each real directory to loadFolder, which
 * reads, checks and stores one manifest. The lookups answer from that map without touching the
 * disk, so they find nothing until a scan has run.
 */
#include "core/apps/AppManager.h"

#include "platform/Log.h"

#include <algorithm>
#include <system_error>

namespace folivar {

namespace fs = std::filesystem;

AppManager::AppManager(fs::path appsDirectory) : appsDirectory_(std::move(appsDirectory)) {}

Task<std::vector<AppManifest>> AppManager::scanApps() {
    actorChecker_.check();
    co_return scan();
}

std::vector<AppManifest> AppManager::scan() {
    // Cleared before anything can fail, so an early return leaves an empty map that matches the
    // empty result, not the apps of an earlier scan.
    apps_.clear();
    std::error_code error;
    if (!fs::exists(appsDirectory_, error)) {
        fs::create_directories(appsDirectory_, error);
        log(tag, "Created apps directory: " + appsDirectory_.string());
        return {};
    }

    // Listing is finished before any manifest is read, so an error halfway through loads no apps
    // instead of a partial set.
    std::vector<fs::directory_entry> entries;
    fs::directory_iterator it(appsDirectory_, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        if (it->path().filename().string().starts_with(".")) continue;
        entries.push_back(*it);
    }
    if (error) {
        log(tag, "Failed to enumerate apps directory");
        return {};
    }

    for (const auto& entry : entries) {
        // The entry's own type: a symbolic link is not an app folder, even when it points
        // at one.
        std::error_code typeError;
        auto status = entry.symlink_status(typeError);
        if (typeError || !fs::is_directory(status)) continue;
        loadFolder(entry.path());
    }
    log(tag, "Found " + std::to_string(apps_.size()) + " app(s)");

    std::vector<AppManifest> result;
    result.reserve(apps_.size());
    for (const auto& [id, manifest] : apps_) result.push_back(manifest);
    return result;
}

void AppManager::loadFolder(const fs::path& folder) {
    const fs::path manifestPath = folder / "manifest.json";
    std::error_code error;
    if (!fs::exists(manifestPath, error)) {
        log(tag, "Skipping " + folder.filename().string() + ": no manifest.json");
        return;
    }
    AppManifest manifest;
    // read() throws on a file it cannot open or decode; catching here leaves out one folder and
    // lets the scan go on with the next.
    try {
        manifest = AppManifest::read(manifestPath);
    } catch (const std::exception& failure) {
        log(tag, "Failed to parse manifest at " + manifestPath.string() + ": " + failure.what());
        return;
    }
    // A page or icon outside the folder is never loaded.
    if (auto problem = manifest.pathLeavingBundle()) {
        log(tag, "Failed to parse manifest at " + manifestPath.string() + ": " + *problem);
        return;
    }
    manifest.bundlePath = folder;
    log(tag, "Loaded app: " + manifest.name + " (" + manifest.id + ") v" + manifest.version);
    // The folder name is not compared with the id. If two folders carry the same id, the one
    // listed later replaces the other, and directory order is unspecified.
    apps_.insert_or_assign(manifest.id, std::move(manifest));
}

std::vector<AppManifest> AppManager::listApps() const {
    actorChecker_.check();
    std::vector<AppManifest> result;
    for (const auto& [id, manifest] : apps_) result.push_back(manifest);
    // The map yields id order, so apps with equal names stay sorted by id. Case matters: "Zoo"
    // comes before "apple".
    std::stable_sort(result.begin(), result.end(),
                     [](const AppManifest& a, const AppManifest& b) { return a.name < b.name; });
    return result;
}

std::optional<AppManifest> AppManager::getApp(std::string_view id) const {
    actorChecker_.check();
    auto found = apps_.find(id);
    if (found == apps_.end()) return std::nullopt;
    // A copy, so it stays valid when the next scan clears the map.
    return found->second;
}

std::optional<fs::path> AppManager::getBundleURL(std::string_view id) const {
    actorChecker_.check();
    auto found = apps_.find(id);
    if (found == apps_.end()) return std::nullopt;
    return found->second.bundlePath;
}

std::optional<fs::path> AppManager::getEntryURL(std::string_view id) const {
    actorChecker_.check();
    auto found = apps_.find(id);
    if (found == apps_.end()) return std::nullopt;
    return found->second.getEntryURL();
}

}  // namespace folivar
