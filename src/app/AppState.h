#pragma once

#include "app/SessionLock.h"
#include "app/StoreSyncStatus.h"
#include "app/auth/LoginStates.h"
#include "core/Configuration.h"
#include "core/apps/AppInstaller.h"
#include "core/apps/AppManager.h"
#include "core/apps/AppManifest.h"
#include "core/apps/AppRegistry.h"
#include "core/auth/AuthManager.h"
#include "core/auth/AuthUser.h"
#include "core/bridge/BridgeHandler.h"
#include "core/storage/DataFolderLock.h"
#include "core/storage/StoreManager.h"
#include "core/storage/StoreMetadata.h"
#include "core/sync/SyncEngine.h"
#include "core/views/ViewConfiguration.h"
#include "core/views/ViewManager.h"
#include "platform/Executor.h"

#include <sigc++/signal.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace folivar {

// The one coordinator of the user interface, and the only object the screens observe. Owns
// the long-lived services (apps folder, app registry, installer, sign-in token store), the
// services of the current session (store registry, page bridge and view registry of one user
// namespace, replaced on every sign-in and sign-out) and the published state the screens draw.
//
// A main-actor object: every field is read and written on the main executor only, and every
// asynchronous operation is a coroutine on it that reaches the core services through onCore()
// (so it may interleave with other operations at each of those calls; the last assignment to
// a published field wins). Plain C++ without GTK types, so tests drive it on an io_context.
//
// Published fields have a getter, a setter that assigns and then emits the field's signal
// (`<field>Changed()`, a sigc::signal<void()>) on every assignment, equal value or not, and the
// signal. Screens connect to the signals of what they show.
//
// Lifecycle: create() builds the object without a session and starts initialize(), which
// opens the first session and sets isLoaded; from then on there is exactly one session. An
// operation that needs the session's services does nothing while there is none (before
// start-up has made one, or when the session's store registry could not be opened).
//
// Session switches happen one at a time (SessionLock): start-up's first session, every
// sign-in, merge decision and sign-out change the session and currentUser together, so the
// session open is always the namespace of currentUser (or the anonymous one without a user)
// once a switch has ended. Work that outlives a switch (sync start, refreshes) checks after each
// wait that its session is still the current one and otherwise stops.
//
// Sign-in states:
//   anonymous / signed in      no question waiting;
//   awaiting confirmation      a callback that this program did not start, or that would
//                              replace the signed-in user by another one: signInToConfirm()
//                              names the account; nothing is stored until confirmSignIn()
//                              answers for that very callback (signInToConfirmNumber());
//   awaiting merge decision    pendingLoginUser() is set and showMergePrompt() asked; its token
//                              waits in memory, and sign-out forgets both.
// A newer callback replaces a waiting confirmation or merge decision, and says so through the
// signal of the field it replaces. The keychain holds the token of currentUser (none while
// anonymous) after every step: a token is stored only as the session switches to its user.
// Every sign-in and sign-out forgets the login states issued before it (LoginStates::forgetAll):
// a callback carrying one asks.
//
// The object holds its root data folder (DataFolderLock) for its life: create() throws
// DataDirectoryError::inUse, with nothing in the folder changed, while another process holds it,
// and DataDirectoryError::cannotLock when its lock cannot be taken at all.
class AppState : public std::enable_shared_from_this<AppState> {
public:
    // The tag of its log lines.
    static constexpr const char* tag = "App";

    // What tests replace; the program uses the defaults.
    struct Settings {
        // The registry's index URL; AppState::registryURL(server endpoints) when empty.
        std::string registryURL;
        // The server endpoints; ServerConfiguration::current() (read once) when absent.
        std::optional<ServerConfiguration> serverConfig;
    };

    // Builds the object on `mainExecutor` (the caller's) and starts initialize() there, holding
    // the object strongly until it ends; returns without waiting for it. Core services run on
    // `coreExecutor`. The stored login is read on the core at once, before the main loop next
    // runs; initialize() continues with that result.
    static std::shared_ptr<AppState> create(asio::any_io_executor mainExecutor, asio::any_io_executor coreExecutor,
                                            Settings settings = {});

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
    ~AppState();

    // The registry's index URL, from the build setting FOLIVAR_REGISTRY_INDEX_URL.
    static const std::string& registryURL();
    // The registry that goes with these endpoints: the development registry of the auth server
    // (<auth>/registry/index.json) for the loopback pair, registryURL() for any other.
    static std::string registryURL(const ServerConfiguration& endpoints);

    const asio::any_io_executor& mainExecutor() const { return mainExecutor_; }
    const asio::any_io_executor& coreExecutor() const { return coreExecutor_; }
    // Starts `task` on the main executor as an unstructured task and returns at once; nobody
    // awaits or cancels it; the object stays alive until the task ends. How screens start
    // their asynchronous work.
    void startTask(Task<void> task);

    // ---- services ----
    const std::shared_ptr<StoreManager>& storeManager() const { return storeManager_; }
    const std::shared_ptr<BridgeHandler>& bridgeHandler() const { return bridgeHandler_; }
    const std::shared_ptr<ViewManager>& viewManager() const { return viewManager_; }
    const std::shared_ptr<AppManager>& appManager() const { return appManager_; }
    const std::shared_ptr<AppRegistry>& appRegistry() const { return appRegistry_; }
    const std::shared_ptr<AppInstaller>& appInstaller() const { return appInstaller_; }
    const std::shared_ptr<AuthManager>& authManager() const { return authManager_; }
    const std::filesystem::path& rootDirectory() const { return rootDirectory_; }
    const std::filesystem::path& appsDirectory() const { return appsDirectory_; }
    const ServerConfiguration& serverConfig() const { return serverConfig_; }
    // The keychain service of this instance's sign-in token.
    const std::string& keychainService() const { return keychainService_; }

    // ---- published state ----
    const std::vector<AppManifest>& apps() const { return apps_; }
    void setApps(std::vector<AppManifest> value);
    sigc::signal<void()>& appsChanged() { return appsChanged_; }

    const std::vector<ViewConfiguration>& views() const { return views_; }
    void setViews(std::vector<ViewConfiguration> value);
    sigc::signal<void()>& viewsChanged() { return viewsChanged_; }

    const std::vector<StoreMetadata>& stores() const { return stores_; }
    void setStores(std::vector<StoreMetadata> value);
    sigc::signal<void()>& storesChanged() { return storesChanged_; }

    const std::map<std::string, std::int64_t>& storeItemCounts() const { return storeItemCounts_; }
    void setStoreItemCounts(std::map<std::string, std::int64_t> value);
    sigc::signal<void()>& storeItemCountsChanged() { return storeItemCountsChanged_; }

    const std::map<std::string, StoreSyncStatus>& storeSyncStatuses() const { return storeSyncStatuses_; }
    void setStoreSyncStatuses(std::map<std::string, StoreSyncStatus> value);
    sigc::signal<void()>& storeSyncStatusesChanged() { return storeSyncStatusesChanged_; }

    const std::optional<std::string>& selectedViewId() const { return selectedViewId_; }
    void setSelectedViewId(std::optional<std::string> value);
    sigc::signal<void()>& selectedViewIdChanged() { return selectedViewIdChanged_; }

    bool showSettings() const { return showSettings_; }
    void setShowSettings(bool value);
    sigc::signal<void()>& showSettingsChanged() { return showSettingsChanged_; }

    bool isLoaded() const { return isLoaded_; }
    void setIsLoaded(bool value);
    sigc::signal<void()>& isLoadedChanged() { return isLoadedChanged_; }

    const std::vector<AppUpdate>& availableUpdates() const { return availableUpdates_; }
    void setAvailableUpdates(std::vector<AppUpdate> value);
    sigc::signal<void()>& availableUpdatesChanged() { return availableUpdatesChanged_; }

    const std::optional<AuthUser>& currentUser() const { return currentUser_; }
    void setCurrentUser(std::optional<AuthUser> value);
    sigc::signal<void()>& currentUserChanged() { return currentUserChanged_; }

    bool showMergePrompt() const { return showMergePrompt_; }
    void setShowMergePrompt(bool value);
    sigc::signal<void()>& showMergePromptChanged() { return showMergePromptChanged_; }

    // The user whose sign-in waits for the merge decision.
    const std::optional<AuthUser>& pendingLoginUser() const { return pendingLoginUser_; }
    void setPendingLoginUser(std::optional<AuthUser> value);
    sigc::signal<void()>& pendingLoginUserChanged() { return pendingLoginUserChanged_; }

    // The account of a sign-in callback waiting for the user's confirmation (its token is held
    // in memory only, until confirmSignIn() or cancelSignIn()).
    const std::optional<AuthUser>& signInToConfirm() const { return signInToConfirm_; }
    // The number of that callback: each callback that waits gets a new one, so a question
    // answers for the very token it was asked about, even when a newer link brings another
    // token of the same account.
    std::uint64_t signInToConfirmNumber() const { return signInToConfirmNumber_; }
    sigc::signal<void()>& signInToConfirmChanged() { return signInToConfirmChanged_; }

    // The one-time values of the browser sign-ins this program started.
    LoginStates& loginStates() { return loginStates_; }

    // Sent after a completed sign-in (with the user) and after a sign-out.
    sigc::signal<void(const AuthUser&)>& userDidLogin() { return userDidLogin_; }
    sigc::signal<void()>& userDidLogout() { return userDidLogout_; }

    // ---- start-up and sessions ----
    // Opens the session of the stored user (or the anonymous one), scans the apps, loads the
    // views, creates the default view when there are apps but none, sets isLoaded, then
    // connects to sync (signed in) and checks for app updates. Never fails.
    Task<void> initialize();
    // Replaces the session's services with fresh ones for the namespace of `userId` (none:
    // anonymous), after removing the system-store listener and cleaning up the old ones.
    Task<void> initializeSession(std::optional<std::string> userId);
    // Listens on the system store for "view:" keys and refreshes the views on each.
    Task<void> setupSystemStoreListener();
    Task<void> refreshViews();
    Task<void> rescanApps();
    Task<void> checkForAppUpdates();

    // ---- sign-in, sign-out, sync start and refreshes ----
    // The user of a token that may sign in here, without storing anything: throws what
    // AuthManager::checkToken() throws, and AuthError::invalidToken for a user id the data
    // folder cannot hold (UserDataDirectory::canHoldUserId).
    Task<AuthUser> checkSignInToken(std::string token);
    // A sign-in callback's token and `state` item. A token that cannot be used is refused
    // ("[App] Login failed: <error>"). One that carries the state of a sign-in started here
    // (and does not replace the signed-in user by another) signs in at once; any other waits
    // in signInToConfirm() with nothing stored. Waits for a session switch under way.
    Task<void> handleAuthCallback(std::string token, std::optional<std::string> state);
    // The confirmation's "Sign In" for the callback numbered `question`: signs in with its token
    // while that callback is still the one waiting, and does nothing otherwise.
    Task<void> confirmSignIn(std::uint64_t question);
    // The confirmation's "Cancel": forgets the waiting token; nothing else changes.
    void cancelSignIn();
    // A sign-in of `user`; `token`, when given, is stored as the session switches to the user
    // (none: the caller has stored it already).
    Task<void> handleLoginSuccess(AuthUser user, std::optional<std::string> token = std::nullopt);
    Task<void> completeLogin(AuthUser user, bool mergeAnonymous);
    // The merge prompt's answer for the account `user` it named: completes the waiting sign-in
    // only while it is that account's (a newer callback may have replaced it meanwhile), and
    // does nothing otherwise.
    Task<void> answerMergePrompt(AuthUser user, bool mergeAnonymous);
    // Forgets the stored token and a sign-in waiting for its merge decision, and opens the
    // anonymous session.
    Task<void> logout();
    Task<void> connectToSync();
    Task<void> discoverRemoteStores(std::shared_ptr<SyncEngine> syncEngine);
    Task<void> refreshStores();
    Task<void> deleteView(std::string viewId);

private:
    AppState(asio::any_io_executor mainExecutor, asio::any_io_executor coreExecutor, Settings settings);

    // initialize() after its first step, with the stored login already read, holding `turn`.
    Task<void> initialize(std::optional<AuthUser> user, SessionLock::Guard turn);
    // The steps of sign-in under the session lock. Each answers whether the session switched to
    // the user, after which the caller lets the lock go and runs finishLogin().
    Task<bool> signInWithToken(std::string token);
    Task<bool> decideLogin(AuthUser user, std::optional<std::string> token);
    // Stores `token` first, when given; a token the keychain refuses ends the sign-in there
    // ("[App] Login failed: <error>", false).
    Task<bool> switchToUser(AuthUser user, bool mergeAnonymous, std::optional<std::string> token);
    // Sync start and the sign-in notification, after the lock is let go.
    Task<void> finishLogin(AuthUser user);
    void setSignInToConfirm(std::optional<AuthUser> user, std::string token);
    void setPendingLogin(std::optional<AuthUser> user, std::optional<std::string> token);
    // Builds the session's services for `dataDirectory`; leaves no session when the store
    // registry cannot be opened.
    void openSession(const std::filesystem::path& dataDirectory);
    Task<void> closeSession();
    Task<void> createDefaultView();
    static Task<void> onSystemStoreChange(std::weak_ptr<AppState> weakState, std::string key);

    asio::any_io_executor mainExecutor_;
    asio::any_io_executor coreExecutor_;

    std::shared_ptr<StoreManager> storeManager_;
    std::shared_ptr<BridgeHandler> bridgeHandler_;
    std::shared_ptr<ViewManager> viewManager_;
    std::shared_ptr<AppManager> appManager_;
    std::shared_ptr<AppRegistry> appRegistry_;
    std::shared_ptr<AppInstaller> appInstaller_;
    std::shared_ptr<AuthManager> authManager_;
    std::filesystem::path rootDirectory_;
    std::unique_ptr<DataFolderLock> dataFolderLock_;
    std::filesystem::path appsDirectory_;

    std::vector<AppManifest> apps_;
    std::vector<ViewConfiguration> views_;
    std::vector<StoreMetadata> stores_;
    std::map<std::string, std::int64_t> storeItemCounts_;
    std::map<std::string, StoreSyncStatus> storeSyncStatuses_;
    std::optional<std::string> selectedViewId_;
    bool showSettings_ = false;
    bool isLoaded_ = false;
    std::vector<AppUpdate> availableUpdates_;
    std::optional<AuthUser> currentUser_;
    bool showMergePrompt_ = false;
    std::optional<AuthUser> pendingLoginUser_;
    // The token of pendingLoginUser_ when it is not stored yet; a secret, never logged.
    std::optional<std::string> pendingLoginToken_;
    std::optional<AuthUser> signInToConfirm_;
    // The token of signInToConfirm_; a secret, never logged.
    std::string tokenToConfirm_;
    std::uint64_t signInToConfirmNumber_ = 0;
    // The namespace of the open session: its user id, none for the anonymous one.
    std::optional<std::string> sessionUserId_;
    LoginStates loginStates_;
    SessionLock sessionLock_;
    ServerConfiguration serverConfig_;
    std::string keychainService_;
    std::optional<std::string> systemStoreListenerId_;

    sigc::signal<void()> appsChanged_;
    sigc::signal<void()> viewsChanged_;
    sigc::signal<void()> storesChanged_;
    sigc::signal<void()> storeItemCountsChanged_;
    sigc::signal<void()> storeSyncStatusesChanged_;
    sigc::signal<void()> selectedViewIdChanged_;
    sigc::signal<void()> showSettingsChanged_;
    sigc::signal<void()> isLoadedChanged_;
    sigc::signal<void()> availableUpdatesChanged_;
    sigc::signal<void()> currentUserChanged_;
    sigc::signal<void()> showMergePromptChanged_;
    sigc::signal<void()> pendingLoginUserChanged_;
    sigc::signal<void()> signInToConfirmChanged_;
    sigc::signal<void(const AuthUser&)> userDidLogin_;
    sigc::signal<void()> userDidLogout_;
};

}  // namespace folivar
