/*
 * Holds the state behind the app browser: the registry list, search text, running installs,
 * pending uninstall and last error. Const methods derive lists and texts from it on demand, and
 * changed_ tells listeners to read them again. Loading, installing and removing run as coroutine
 * tasks that hold the model by shared_ptr, await the registry or installer through onCore, then
 * write the outcome back and emit. Row callbacks and progress reporters hold the model weakly and
 * do nothing once it is gone.
 */
#include "app/settings/AppStoreModel.h"

#include "app/ErrorText.h"
#include "app/OnCore.h"
#include "app/settings/UnicodeText.h"
#include "platform/Log.h"

#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>

namespace folivar {

std::shared_ptr<AppStoreModel> AppStoreModel::create(std::shared_ptr<AppState> appState) {
    return std::shared_ptr<AppStoreModel>(new AppStoreModel(std::move(appState)));
}

AppStoreModel::AppStoreModel(std::shared_ptr<AppState> appState) : appState_(std::move(appState)) {
    // The handler captures a bare this, so the destructor has to disconnect it.
    appsWatcher_ = appState_->appsChanged().connect([this] { changed_.emit(); });
}

AppStoreModel::~AppStoreModel() { appsWatcher_.disconnect(); }

void AppStoreModel::setSearchText(std::string text) {
    searchText_ = std::move(text);
    changed_.emit();
}

// ---- derived ----

std::vector<AppRegistryEntry> AppStoreModel::filteredApps() const {
    if (searchText_.empty()) return registryApps_;
    // The search text and each field are both lowercased, so "MAP" finds "Roadmap". A match in the
    // name, description or author is enough.
    std::string needle = unicodeText::lowercased(searchText_);
    auto matches = [&](const std::string& field) {
        return unicodeText::lowercased(field).find(needle) != std::string::npos;
    };
    std::vector<AppRegistryEntry> result;
    for (const AppRegistryEntry& entry : registryApps_) {
        if (matches(entry.name) || matches(entry.description) || matches(entry.author)) result.push_back(entry);
    }
    return result;
}

std::vector<AppManifest> AppStoreModel::installedApps() const {
    std::vector<std::pair<std::string, AppManifest>> keyed;
    // The sort key is the composed form of the name, so an accented letter sorts alike whether it
    // is stored as one code point or two. Keys are compared byte by byte, which puts "Zoo" before
    // "apple". Each key is worked out once and not again in every comparison.
    for (const AppManifest& app : appState_->apps()) keyed.emplace_back(unicodeText::canonicalComposition(app.name), app);
    // Stable, so apps with equal keys keep the order they have in appState_.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<AppManifest> sorted;
    for (auto& [key, app] : keyed) sorted.push_back(std::move(app));
    return sorted;
}

std::vector<AppRegistryEntry> AppStoreModel::availableApps() const {
    const auto& installed = appState_->apps();
    std::vector<AppRegistryEntry> result;
    // filteredApps() returns a copy, so moving entries out of it leaves registryApps_ whole.
    for (AppRegistryEntry& entry : filteredApps()) {
        bool isInstalled = std::any_of(installed.begin(), installed.end(),
                                       [&](const AppManifest& app) { return app.id == entry.id; });
        if (!isInstalled) result.push_back(std::move(entry));
    }
    return result;
}

std::vector<AppStoreModel::InstalledPair> AppStoreModel::installedWithUpdates() const {
    std::vector<InstalledPair> pairs;
    for (AppManifest& app : installedApps()) {
        // Looks in the full registry list and not the filtered one, so a search text neither hides
        // an installed app nor takes away its registry entry.
        auto entry = std::find_if(registryApps_.begin(), registryApps_.end(),
                                  [&](const AppRegistryEntry& e) { return e.id == app.id; });
        std::optional<AppRegistryEntry> registry;
        if (entry != registryApps_.end()) registry = *entry;
        pairs.push_back({std::move(app), std::move(registry)});
    }
    return pairs;
}

AppStoreModel::Content AppStoreModel::content() const {
    // Loading is shown only while there are no entries yet; a refresh keeps the old list in view.
    if (isLoading_ && registryApps_.empty()) return Content::loading;
    // An error takes the whole view only when there is nothing else to show: one installed app is
    // enough for the list.
    if (errorMessage_ && registryApps_.empty() && appState_->apps().empty()) return Content::error;
    return Content::list;
}

std::string AppStoreModel::emptyStateTitle() const {
    if (!searchText_.empty()) return "No apps match '" + searchText_ + "'";
    return "No apps available";
}

std::optional<std::string> AppStoreModel::emptyStateDetail() const {
    if (!searchText_.empty()) return std::nullopt;
    return "Apps will appear here when they are published.";
}

std::optional<std::string> AppStoreModel::footerError() const {
    // The error is given here only while registry entries are held, for example after a failed
    // refresh that left the old list in place.
    if (registryApps_.empty()) return std::nullopt;
    return errorMessage_;
}

std::string AppStoreModel::uninstallAlertMessage() const {
    if (!appToUninstall_) return "";
    return "Are you sure you want to uninstall \"" + appToUninstall_->name +
           "\"? Views using this app will no longer work.";
}

double AppStoreModel::installProgress(const std::string& appId) const {
    auto running = installs_.find(appId);
    // 0 means either no install or one that has just begun; the rows carry isInstalling beside it
    // to tell them apart.
    return running == installs_.end() ? 0 : running->second.progress;
}

std::vector<InstalledAppRowModel> AppStoreModel::installedRows() {
    // A strong pointer in the callbacks would let a row that is kept somewhere keep the model
    // alive too.
    std::weak_ptr<AppStoreModel> weak = weak_from_this();
    std::vector<InstalledAppRowModel> rows;
    for (InstalledPair& pair : installedWithUpdates()) {
        const std::string& id = pair.installed.id;
        InstalledAppRowModel row{pair.installed, pair.registry, isInstalling(id), installProgress(id), {}, {},
                                 registryInstallsEnabled()};
        if (pair.registry) {
            // The callback has its own copy of the entry, so it still works after the registry
            // list is replaced.
            row.onUpdate = [weak, entry = *pair.registry] {
                if (auto self = weak.lock()) self->installApp(entry);
            };
        } else {
            // A callable that does nothing, so onUpdate can be called without first checking for a
            // registry entry.
            row.onUpdate = [] {};
        }
        row.onUninstall = [weak, app = pair.installed] {
            if (auto self = weak.lock()) self->requestUninstall(app);
        };
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<AppStoreRowModel> AppStoreModel::availableRows() {
    std::weak_ptr<AppStoreModel> weak = weak_from_this();
    std::vector<AppStoreRowModel> rows;
    for (AppRegistryEntry& entry : availableApps()) {
        AppStoreRowModel row{entry, isInstalling(entry.id), installProgress(entry.id), {}, registryInstallsEnabled()};
        row.onInstall = [weak, entry] {
            if (auto self = weak.lock()) self->installApp(entry);
        };
        rows.push_back(std::move(row));
    }
    return rows;
}

// ---- registry list ----

void AppStoreModel::loadRegistry(bool forceRefresh) {
    if (!appState_->appRegistry()) {
        errorMessage_ = "App registry not configured";
        isLoading_ = false;
        changed_.emit();
        return;
    }
    isLoading_ = true;
    if (forceRefresh) errorMessage_.reset();
    changed_.emit();
    appState_->startTask(runLoad(shared_from_this(), forceRefresh));
}

Task<void> AppStoreModel::runLoad(std::shared_ptr<AppStoreModel> self, bool forceRefresh) {
    auto registry = self->appState_->appRegistry();
    try {
        AppRegistryIndex index = co_await onCore(self->appState_->coreExecutor(), registry->fetchIndex(forceRefresh));
        // Reached only when the fetch succeeded, so a failed load leaves the earlier list in
        // place.
        self->registryApps_ = std::move(index.apps);
    } catch (const std::exception& error) {
        self->errorMessage_ = folivar::errorMessage(error);
    }
    self->isLoading_ = false;
    self->changed_.emit();
}

// ---- installing and removing ----

void AppStoreModel::installApp(const AppRegistryEntry& entry) {
    // A second install of the same id is turned away: it would overwrite the running entry, which
    // runInstall later erases by id alone.
    if (!appState_->appInstaller() || isInstalling(entry.id) || !registryInstallsEnabled()) return;
    // An entry without a latest version, or with a URL that does not parse, ends here before any
    // state has changed.
    const AppVersionInfo* latest = entry.latest();
    if (!latest) return;
    auto url = boost::urls::parse_uri(latest->url);
    if (!url) return;
    const std::uint64_t serial = nextSerial_++;
    installs_[entry.id] = RunningInstall{serial, 0};
    errorMessage_.reset();
    changed_.emit();
    appState_->startTask(runInstall(shared_from_this(), entry, boost::urls::url(*url), latest->sha256, serial));
}

// The parameters are taken by value because the coroutine can outlast installApp, whose references
// and locals would then be gone.
Task<void> AppStoreModel::runInstall(std::shared_ptr<AppStoreModel> self, AppRegistryEntry entry,
                                     boost::urls::url url, std::optional<std::string> expectedHash,
                                     std::uint64_t serial) {
    auto state = self->appState_;
    auto installer = state->appInstaller();
    bool installed = false;
    try {
        AppInstaller::Progress progress = self->progressReporter(entry.id, serial);
        co_await onCore(state->coreExecutor(), installer->install(entry.id, url, expectedHash, progress));
        installed = true;
    } catch (const std::exception& error) {
        self->errorMessage_ = "Failed to install " + entry.name + ": " + folivar::errorMessage(error);
    }
    if (installed) co_await state->rescanApps();
    // Erased only after the rescan, so the app counts as installing until the installed apps have
    // been read again. This runs after a failure too, which allows another try.
    self->installs_.erase(entry.id);
    self->changed_.emit();
}

void AppStoreModel::requestUninstall(const AppManifest& app) {
    appToUninstall_ = app;
    showUninstallConfirmation_ = true;
    changed_.emit();
}

void AppStoreModel::cancelUninstall() {
    showUninstallConfirmation_ = false;
    appToUninstall_.reset();
    changed_.emit();
}

void AppStoreModel::confirmUninstall() {
    showUninstallConfirmation_ = false;
    changed_.emit();
    // The removal task clears the chosen app when it ends.
    if (appToUninstall_) uninstallApp(*appToUninstall_);
}

void AppStoreModel::uninstallApp(const AppManifest& app) {
    if (!appState_->appInstaller()) return;
    appState_->startTask(runUninstall(shared_from_this(), app));
}

// The app is a copy because the caller passes *appToUninstall_, which is reset before this task
// ends and may be reset earlier by cancelUninstall.
Task<void> AppStoreModel::runUninstall(std::shared_ptr<AppStoreModel> self, AppManifest app) {
    auto state = self->appState_;
    auto installer = state->appInstaller();
    bool removed = false;
    try {
        co_await onCore(state->coreExecutor(), installer->uninstall(app.id));
        removed = true;
    } catch (const std::exception& error) {
        self->errorMessage_ = "Failed to uninstall " + app.name + ": " + folivar::errorMessage(error);
    }
    if (removed) co_await state->rescanApps();
    self->appToUninstall_.reset();
    self->changed_.emit();
}

void AppStoreModel::installFromFile(const std::optional<std::filesystem::path>& chosenFile) {
    // No chosen file ends quietly, as after a cancelled dialog, while a lacking installer is
    // reported below.
    if (!chosenFile || !installFromFileEnabled()) return;
    if (!appState_->appInstaller()) {
        errorMessage_ = "App installer not configured";
        changed_.emit();
        return;
    }
    isInstallingLocal_ = true;
    // The app's id is not known until the installer has read the file, so a local install uses
    // this single slot and not installs_.
    localInstall_ = RunningInstall{nextSerial_++, 0};
    errorMessage_.reset();
    changed_.emit();
    appState_->startTask(runLocalInstall(shared_from_this(), *chosenFile));
}

Task<void> AppStoreModel::runLocalInstall(std::shared_ptr<AppStoreModel> self, std::filesystem::path file) {
    auto state = self->appState_;
    auto installer = state->appInstaller();
    std::optional<AppManifest> manifest;
    try {
        // No id makes setInstallProgress pick localInstall_. The serial is the one installFromFile
        // has just set.
        AppInstaller::Progress progress = self->progressReporter(std::nullopt, self->localInstall_.serial);
        manifest = co_await onCore(state->coreExecutor(), installer->installFromLocalFile(file, progress));
    } catch (const std::exception& error) {
        self->errorMessage_ = "Failed to install: " + folivar::errorMessage(error);
    }
    if (manifest) {
        co_await state->rescanApps();
        // Success ends with no error shown, even one that another task set while this one ran.
        self->errorMessage_.reset();
    }
    // From here setInstallProgress drops late reports, so they cannot move the progress reset
    // below.
    self->isInstallingLocal_ = false;
    self->localInstall_.progress = 0;
    self->changed_.emit();
    if (manifest) log(tag, "Installed " + manifest->name + " v" + manifest->version + " from local file");
}

// Makes the function the installer calls with its progress. It only posts to the main executor,
// and the model is locked and changed there, so a call from another thread does not touch the
// model directly.
AppInstaller::Progress AppStoreModel::progressReporter(std::optional<std::string> appId, std::uint64_t serial) {
    std::weak_ptr<AppStoreModel> weak = weak_from_this();
    asio::any_io_executor main = appState_->mainExecutor();
    return [weak, main, appId = std::move(appId), serial](double value) {
        asio::post(main, [weak, appId, serial, value] {
            if (auto self = weak.lock()) self->setInstallProgress(appId, serial, value);
        });
    };
}

// Applies a report only while its install is still running: the id must be in installs_ or,
// without an id, isInstallingLocal_ must be set.
void AppStoreModel::setInstallProgress(const std::optional<std::string>& appId, std::uint64_t serial, double value) {
    RunningInstall* install = &localInstall_;
    if (appId) {
        auto running = installs_.find(*appId);
        if (running == installs_.end()) return;
        install = &running->second;
    } else if (!isInstallingLocal_) {
        return;
    }
    // Reports are posted and can arrive late. If an app's install with serial 3 ends and it is
    // installed again with serial 4, a leftover report carrying 3 finds the new entry but is
    // dropped here.
    if (install->serial != serial) return;
    install->progress = value;
    changed_.emit();
}

}  // namespace folivar
