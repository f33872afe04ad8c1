#pragma once

#include "core/apps/AppManifest.h"
#include "platform/ActorChecker.h"
#include "platform/Executor.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folivar {

// Finds the installed apps: each folder of the apps folder (<root>/Apps) holding a
// manifest.json that decodes is one app, kept by its manifest id. An actor on the core
// executor. The apps it knows are exactly those of the last scanApps(); installs and
// uninstalls become visible at the next scan. scanApps() never fails: folders that cannot
// be read are logged and left out. Creating the manager touches nothing on disk.
class AppManager {
public:
    // The tag of its log lines.
    static constexpr const char* tag = "AppManager";

    explicit AppManager(std::filesystem::path appsDirectory);

    // Rebuilds the app list from the apps folder (creating the folder when missing) and
    // returns every loaded manifest, with bundlePath set, in no particular order. Runs start
    // to finish without waiting, so no other call interleaves with it.
    Task<std::vector<AppManifest>> scanApps();

    // The loaded manifests sorted by name (plain text comparison, stable).
    std::vector<AppManifest> listApps() const;
    std::optional<AppManifest> getApp(std::string_view id) const;
    std::optional<std::filesystem::path> getBundleURL(std::string_view id) const;
    std::optional<std::filesystem::path> getEntryURL(std::string_view id) const;
    const std::filesystem::path& getAppsDirectory() const { return appsDirectory_; }

private:
    std::vector<AppManifest> scan();
    void loadFolder(const std::filesystem::path& folder);

    std::filesystem::path appsDirectory_;
    std::map<std::string, AppManifest, std::less<>> apps_;
    ActorChecker actorChecker_{"AppManager"};
};

}  // namespace folivar
