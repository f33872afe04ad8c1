#pragma once

#include "app/AppState.h"
#include "app/settings/AppStoreRowModel.h"
#include "app/settings/InstalledAppRowModel.h"
#include "core/apps/AppInstaller.h"
#include "core/apps/AppManifest.h"
#include "core/apps/AppRegistry.h"

#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace folivar {

// The app browser, the "Apps" card of the settings page: the installed apps (from AppState),
// the registry's apps with search, installing and updating from the registry with progress,
// installing a ZIP file from disk and uninstalling after confirmation.
//
// One install per app at a time: while an app installs or updates from the registry its rows
// show that install's own progress and offer no second one. The app a ZIP file holds is only
// known once the installer has opened it, so while a file installs no registry install starts,
// and no file install starts while any install runs.
//
// A main-actor object. Every action starts at most one unstructured task on the main actor and
// returns at once; each task keeps the model alive until it ends, so work started by a card
// that has since closed still runs to its end. changed() is emitted after every change of the
// card's state, and when AppState's apps change.
class AppStoreModel : public std::enable_shared_from_this<AppStoreModel> {
public:
    // One "Installed" row's app and the registry entry with its id, if any.
    struct InstalledPair {
        AppManifest installed;
        std::optional<AppRegistryEntry> registry;
    };

    // What fills the card below its header, chosen in this order.
    enum class Content {
        loading,  // the first load has not ended and no list is there yet
        error,    // no registry list, no installed app, and an error to show
        list,     // the "Installed" and "Available" sections, or the empty state
    };

    static constexpr const char* tag = "AppStoreView";
    static constexpr const char* title = "Apps";
    static constexpr const char* searchPlaceholder = "Search apps...";
    static constexpr const char* installFromFileHelp = "Install from file...";
    static constexpr const char* refreshHelp = "Refresh app list";
    static constexpr const char* loadingText = "Loading apps...";
    static constexpr const char* errorTitle = "Could not load apps";
    static constexpr const char* tryAgainTitle = "Try Again";
    static constexpr const char* installedHeading = "Installed";
    static constexpr const char* availableHeading = "Available";
    static constexpr const char* installingLocalText = "Installing...";
    static constexpr const char* uninstallAlertTitle = "Uninstall App";
    static constexpr const char* chooserMessage = "Select an app bundle (.zip) to install";
    static constexpr const char* chooserAcceptLabel = "Install";

    static std::shared_ptr<AppStoreModel> create(std::shared_ptr<AppState> appState);
    ~AppStoreModel();
    AppStoreModel(const AppStoreModel&) = delete;
    AppStoreModel& operator=(const AppStoreModel&) = delete;

    sigc::signal<void()>& changed() { return changed_; }

    // ---- view state ----
    const std::vector<AppRegistryEntry>& registryApps() const { return registryApps_; }
    bool isLoading() const { return isLoading_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    // A registry install or update of this app is running.
    bool isInstalling(const std::string& appId) const { return installs_.contains(appId); }
    // That install's progress, 0...1; 0 when none runs.
    double installProgress(const std::string& appId) const;
    bool hasRegistryInstalls() const { return !installs_.empty(); }
    // The progress of the install from a ZIP file, 0...1.
    double localInstallProgress() const { return localInstall_.progress; }
    const std::string& searchText() const { return searchText_; }
    void setSearchText(std::string text);
    const std::optional<AppManifest>& appToUninstall() const { return appToUninstall_; }
    bool showUninstallConfirmation() const { return showUninstallConfirmation_; }
    bool isInstallingLocal() const { return isInstallingLocal_; }

    // ---- derived, computed afresh on every call ----
    // The registry apps that match the search (all of them for an empty search).
    std::vector<AppRegistryEntry> filteredApps() const;
    // AppState's apps by name, code point order of the canonically composed names, stable.
    std::vector<AppManifest> installedApps() const;
    // The filtered registry apps that are not installed.
    std::vector<AppRegistryEntry> availableApps() const;
    // Each installed app with the first registry entry of its id (the search does not hide it).
    std::vector<InstalledPair> installedWithUpdates() const;

    Content content() const;
    bool showsInstalledSection() const { return !installedApps().empty(); }
    bool showsAvailableSection() const { return !availableApps().empty(); }
    bool showsEmptyState() const { return installedApps().empty() && availableApps().empty(); }
    // The empty state's headline, and its caption (none while searching).
    std::string emptyStateTitle() const;
    std::optional<std::string> emptyStateDetail() const;
    // The red line under the list: the error while a registry list is shown.
    std::optional<std::string> footerError() const;
    bool installFromFileEnabled() const { return !isInstallingLocal_ && installs_.empty(); }
    // Registry installs and updates wait while a file installs.
    bool registryInstallsEnabled() const { return !isInstallingLocal_; }
    bool refreshEnabled() const { return !isLoading_; }
    std::string uninstallAlertMessage() const;

    // The rows as the card hands them out, their actions bound to this model.
    std::vector<InstalledAppRowModel> installedRows();
    std::vector<AppStoreRowModel> availableRows();

    // ---- actions ----
    // The card appeared: an unforced load.
    void appear() { loadRegistry(false); }
    void loadRegistry(bool forceRefresh);
    // Install or update from the registry; does nothing while that app installs, while a file
    // installs, without a version record for the entry's latestVersion or with a record whose
    // URL does not parse.
    void installApp(const AppRegistryEntry& entry);
    // An installed row's uninstall button: asks for confirmation.
    void requestUninstall(const AppManifest& app);
    // The alert's buttons; both close it.
    void cancelUninstall();
    void confirmUninstall();
    void uninstallApp(const AppManifest& app);
    // The file chooser ended: with the chosen ZIP file, or none when it was dismissed. Does
    // nothing while another install runs.
    void installFromFile(const std::optional<std::filesystem::path>& chosenFile);

private:
    // A running install; the serial tells its progress reports from those of an earlier
    // install of the same app that arrive late.
    struct RunningInstall {
        std::uint64_t serial = 0;
        double progress = 0;
    };

    explicit AppStoreModel(std::shared_ptr<AppState> appState);

    static Task<void> runLoad(std::shared_ptr<AppStoreModel> self, bool forceRefresh);
    static Task<void> runInstall(std::shared_ptr<AppStoreModel> self, AppRegistryEntry entry, boost::urls::url url,
                                 std::optional<std::string> expectedHash, std::uint64_t serial);
    static Task<void> runUninstall(std::shared_ptr<AppStoreModel> self, AppManifest app);
    static Task<void> runLocalInstall(std::shared_ptr<AppStoreModel> self, std::filesystem::path file);
    // Reports from the installer's executor, each applied by its own main-actor step, in order,
    // to the install of `appId` (none: the file install) with this serial while it runs.
    AppInstaller::Progress progressReporter(std::optional<std::string> appId, std::uint64_t serial);
    void setInstallProgress(const std::optional<std::string>& appId, std::uint64_t serial, double value);

    std::shared_ptr<AppState> appState_;
    std::vector<AppRegistryEntry> registryApps_;
    bool isLoading_ = true;
    std::optional<std::string> errorMessage_;
    std::map<std::string, RunningInstall> installs_;
    RunningInstall localInstall_;
    std::uint64_t nextSerial_ = 1;
    std::string searchText_;
    std::optional<AppManifest> appToUninstall_;
    bool showUninstallConfirmation_ = false;
    bool isInstallingLocal_ = false;

    sigc::signal<void()> changed_;
    sigc::connection appsWatcher_;
};

}  // namespace folivar
