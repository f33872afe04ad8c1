#pragma once

#include "core/apps/AppManifest.h"
#include "core/apps/AppRegistry.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace folivar {

// One row of the app browser's "Installed" section: what it shows and which of its controls
// exist. Holds no state of its own; the browser makes a fresh one for every change and the
// row's widgets take it in place.
struct InstalledAppRowModel {
    AppManifest app;
    // The registry's entry with the app's id; none when the registry list has none.
    std::optional<AppRegistryEntry> registryEntry;
    // An update of this app is running.
    bool isInstalling = false;
    // Its progress, 0...1; only drawn while isInstalling.
    double installProgress = 0;
    std::function<void()> onUpdate;
    std::function<void()> onUninstall;
    // The update button takes clicks (not while a file installs).
    bool updateEnabled = true;

    static constexpr const char* updateBadgeText = "Update available";
    static constexpr const char* updatingText = "Updating...";
    static constexpr const char* uninstallHelp = "Uninstall";

    // True when `candidate` is a newer version than `reference`; the same rule as the
    // registry's own update check.
    static bool isNewerVersion(std::string_view candidate, std::string_view reference) {
        return AppRegistry::isNewerVersion(candidate, reference);
    }

    bool updateAvailable() const {
        return registryEntry && isNewerVersion(registryEntry->latestVersion, app.version);
    }
    std::string versionText() const { return "v" + app.version; }
    // The update button's title; only meaningful while an update is available.
    std::string updateButtonTitle() const {
        return "Update to v" + (registryEntry ? registryEntry->latestVersion : std::string());
    }
    // While the update runs its progress replaces both buttons.
    bool showsUpdateButton() const { return !isInstalling && updateAvailable(); }
    bool showsUninstallButton() const { return !isInstalling; }
};

}  // namespace folivar
