#include "app/AppState.h"

#include "app/ErrorText.h"
#include "app/OnCore.h"
#include "core/BuildSettings.h"
#include "core/storage/DataMigration.h"
#include "core/storage/UserDataDirectory.h"
#include "platform/Log.h"
#include "platform/OwnerOnly.h"
#include "platform/Paths.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <exception>

namespace folivar {

namespace {

std::string userLabel(const std::optional<std::string>& userId) { return userId.value_or("anonymous"); }

// FOLIVAR_INSTANCE when set and not empty.
std::optional<std::string> instanceSuffixFromEnvironment() {
    const char* value = std::getenv("FOLIVAR_INSTANCE");
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// A folder that cannot be made is left to the data folder's lock, which then cannot be taken
// and says why.
void createPrivateFolder(const std::filesystem::path& folder) {
    try {
        OwnerOnly::createFolder(folder);
    } catch (const std::filesystem::filesystem_error&) {
    }
}

}  // namespace

std::shared_ptr<AppState> AppState::create(asio::any_io_executor mainExecutor, asio::any_io_executor coreExecutor,
                                           Settings settings) {
    std::shared_ptr<AppState> state(
        new AppState(std::move(mainExecutor), std::move(coreExecutor), std::move(settings)));
    // The keychain read, start-up's first and slowest step, needs nothing of the main thread:
    // it goes to the core now, beside the window's set-up on the main thread, instead of
    // waiting for the main loop to reach the start-up task. The rest of start-up continues on
    // the main actor with its result; the handler holds the object strongly until then.
    // Start-up holds the session lock from here, before anything else can run on the main
    // loop: a sign-in callback handed over meanwhile waits for start-up's session.
    auto auth = state->authManager_;
    auto continueStartUp = [state, turn = state->sessionLock_.tryAcquire()](std::exception_ptr failure,
                                                                              std::optional<AuthUser> user) mutable {
        // A read that fails in an unforeseen way counts as no stored login.
        if (failure) user.reset();
        state->startTask(state->initialize(std::move(user), std::move(turn)));
    };
    asio::co_spawn(state->coreExecutor_, auth->currentUser(),
                   asio::bind_executor(state->mainExecutor_, std::move(continueStartUp)));
    return state;
}

AppState::AppState(asio::any_io_executor mainExecutor, asio::any_io_executor coreExecutor, Settings settings)
    : mainExecutor_(std::move(mainExecutor)),
      coreExecutor_(std::move(coreExecutor)),
      sessionLock_(mainExecutor_),
      serverConfig_(settings.serverConfig ? *settings.serverConfig : ServerConfiguration::current()) {
    std::string folderName = "Folivar";
    keychainService_ = "one.qorvel.folivar";
    if (auto suffix = instanceSuffixFromEnvironment()) {
        folderName += "-" + *suffix;
        keychainService_ += "-" + *suffix;
        loginStates_ = LoginStates({}, *suffix);
        log(tag, "Running as instance " + *suffix + " (data: " + folderName + ", keychain: " + keychainService_ + ")");
    }

    rootDirectory_ = Paths::dataHome() / folderName;
    createPrivateFolder(rootDirectory_);
    // Before anything reads or writes the folder: a second process would corrupt it, so a
    // folder that cannot be locked is not used at all.
    dataFolderLock_ = std::make_unique<DataFolderLock>(rootDirectory_);
    try {
        DataMigration::migrateIfNeeded(rootDirectory_);
    } catch (const std::exception&) {
        // The migration logs its own lines; start-up goes on with whatever layout exists.
    }

    appsDirectory_ = rootDirectory_ / "Apps";
    appManager_ = std::make_shared<AppManager>(appsDirectory_);
    std::string registry = settings.registryURL.empty() ? registryURL(serverConfig_) : settings.registryURL;
    appRegistry_ = std::make_shared<AppRegistry>(std::move(registry), rootDirectory_ / "Cache");
    appInstaller_ = std::make_shared<AppInstaller>(appsDirectory_);
    authManager_ = std::make_shared<AuthManager>(serverConfig_.authURL, keychainService_);
}

AppState::~AppState() = default;

const std::string& AppState::registryURL() {
    static const std::string url = buildSettings::registryIndexURL;
    return url;
}

std::string AppState::registryURL(const ServerConfiguration& endpoints) {
    if (endpoints != ServerConfiguration::loopback()) return registryURL();
    boost::urls::url index = endpoints.authURL;
    index.set_path("/registry/index.json");
    return std::string(index.buffer());
}

void AppState::startTask(Task<void> task) {
    // The task is usually one of this object's own coroutines, which refers to it without
    // owning it: the wrapper keeps the object alive until the task has ended.
    auto keepAlive = [](std::shared_ptr<AppState> owner, Task<void> task) -> Task<void> {
        co_await std::move(task);
        owner.reset();
    };
    asio::co_spawn(mainExecutor_, keepAlive(shared_from_this(), std::move(task)), asio::detached);
}

// ---- published fields ----

void AppState::setApps(std::vector<AppManifest> value) {
    apps_ = std::move(value);
    appsChanged_.emit();
}

void AppState::setViews(std::vector<ViewConfiguration> value) {
    views_ = std::move(value);
    viewsChanged_.emit();
}

void AppState::setStores(std::vector<StoreMetadata> value) {
    stores_ = std::move(value);
    storesChanged_.emit();
}

void AppState::setStoreItemCounts(std::map<std::string, std::int64_t> value) {
    storeItemCounts_ = std::move(value);
    storeItemCountsChanged_.emit();
}

void AppState::setStoreSyncStatuses(std::map<std::string, StoreSyncStatus> value) {
    storeSyncStatuses_ = std::move(value);
    storeSyncStatusesChanged_.emit();
}

void AppState::setSelectedViewId(std::optional<std::string> value) {
    selectedViewId_ = std::move(value);
    selectedViewIdChanged_.emit();
}

void AppState::setShowSettings(bool value) {
    showSettings_ = value;
    showSettingsChanged_.emit();
}

void AppState::setIsLoaded(bool value) {
    isLoaded_ = value;
    isLoadedChanged_.emit();
}

void AppState::setAvailableUpdates(std::vector<AppUpdate> value) {
    availableUpdates_ = std::move(value);
    availableUpdatesChanged_.emit();
}

void AppState::setCurrentUser(std::optional<AuthUser> value) {
    currentUser_ = std::move(value);
    currentUserChanged_.emit();
}

void AppState::setShowMergePrompt(bool value) {
    showMergePrompt_ = value;
    showMergePromptChanged_.emit();
}

void AppState::setPendingLoginUser(std::optional<AuthUser> value) {
    pendingLoginUser_ = std::move(value);
    pendingLoginUserChanged_.emit();
}

void AppState::setPendingLogin(std::optional<AuthUser> user, std::optional<std::string> token) {
    pendingLoginToken_ = std::move(token);
    setPendingLoginUser(std::move(user));
}

void AppState::setSignInToConfirm(std::optional<AuthUser> user, std::string token) {
    if (user) ++signInToConfirmNumber_;
    signInToConfirm_ = std::move(user);
    tokenToConfirm_ = std::move(token);
    signInToConfirmChanged_.emit();
}

// ---- start-up ----

Task<void> AppState::initialize() {
    SessionLock::Guard turn = co_await sessionLock_.acquire();
    auto auth = authManager_;
    std::optional<AuthUser> user = co_await onCore(coreExecutor_, auth->currentUser());
    co_await initialize(std::move(user), std::move(turn));
}

Task<void> AppState::initialize(std::optional<AuthUser> user, SessionLock::Guard turn) {
    if (user && !UserDataDirectory::canHoldUserId(user->id, rootDirectory_)) {
        // Stored before such ids were refused (a path, a name too long, a path too deep for
        // SQLite): the program would stay signed in without a session at every start.
        log(tag, "Dropped the stored login: its user id cannot name a data folder here");
        auto auth = authManager_;
        co_await onCore(coreExecutor_, auth->logout());
        user.reset();
    }
    std::optional<std::string> userId;
    if (user) userId = user->id;
    co_await initializeSession(userId);

    if (!user) {
        log(tag, "No existing login found, using anonymous namespace");
    } else {
        setCurrentUser(user);
        log(tag, "Restored login for: " + user->email);
    }

    auto apps = appManager_;
    setApps(co_await onCore(coreExecutor_, apps->scanApps()));
    log(tag, "Loaded " + std::to_string(apps_.size()) + " apps");

    co_await refreshViews();

    if (views_.empty() && !apps_.empty()) {
        co_await createDefaultView();
    } else if (!views_.empty()) {
        setSelectedViewId(views_.front().id);
    }

    setIsLoaded(true);
    turn.release();

    if (currentUser_) {
        co_await connectToSync();
    } else {
        log(tag, "Skipping sync - not logged in (running in offline mode)");
    }
    co_await checkForAppUpdates();
}

Task<void> AppState::createDefaultView() {
    auto views = viewManager_;
    if (!views) co_return;
    JSONObject noConfig;
    try {
        ViewConfiguration view =
            co_await onCore(coreExecutor_, views->createView(apps_.front().id, "Personal", "*", std::nullopt, noConfig));
        setViews({view});
        setSelectedViewId(view.id);
    } catch (const std::exception& error) {
        log(tag, "Failed to create default view: " + errorDiagnostic(error));
    }
}

// ---- sessions ----

Task<void> AppState::initializeSession(std::optional<std::string> userId) {
    log(tag, "Initializing session for user: " + userLabel(userId));

    co_await closeSession();

    std::filesystem::path dataDirectory;
    try {
        dataDirectory = UserDataDirectory::getDataDirectory(userId, rootDirectory_);
    } catch (const std::exception& error) {
        // A user id that cannot name a folder leaves the program without a session rather
        // than writing outside the data folder.
        log(tag, "Failed to open session data: " + errorDiagnostic(error));
    }
    if (!dataDirectory.empty()) {
        createPrivateFolder(dataDirectory);
        openSession(dataDirectory);
    }
    sessionUserId_ = userId;

    if (auto stores = storeManager_) {
        try {
            co_await onCore(coreExecutor_, stores->bootstrapSystemStore());
        } catch (const std::exception& error) {
            log(tag, "Failed to bootstrap system store: " + errorDiagnostic(error));
        }
    }

    co_await setupSystemStoreListener();

    log(tag, "Session initialized for user: " + userLabel(userId));
}

Task<void> AppState::closeSession() {
    auto stores = storeManager_;
    auto bridge = bridgeHandler_;
    if (systemStoreListenerId_ && stores) {
        std::string listenerId = *systemStoreListenerId_;
        auto removeListener = [stores, listenerId] {
            stores->removeChangeListener(StoreManager::systemStoreId, listenerId);
        };
        co_await onCore(coreExecutor_, removeListener);
        systemStoreListenerId_.reset();
    }
    if (bridge) co_await onCore(coreExecutor_, bridge->cleanup());
    if (stores) {
        auto cleanup = [stores] { stores->cleanup(); };
        co_await onCore(coreExecutor_, cleanup);
    }
    storeManager_.reset();
    bridgeHandler_.reset();
    viewManager_.reset();
    // The last references to the old session go on the core thread, where its objects live.
    auto release = [stores = std::move(stores), bridge = std::move(bridge)]() mutable {
        bridge.reset();
        stores.reset();
    };
    co_await onCore(coreExecutor_, std::move(release));
}

void AppState::openSession(const std::filesystem::path& dataDirectory) {
    std::shared_ptr<StoreManager> stores;
    try {
        stores = std::make_shared<StoreManager>(dataDirectory);
    } catch (const std::exception& error) {
        // The program keeps running without the session's stores instead of ending.
        log(tag, "Failed to open store registry: " + errorDiagnostic(error));
        return;
    }
    storeManager_ = stores;
    bridgeHandler_ = BridgeHandler::create(stores, coreExecutor_);
    viewManager_ = std::make_shared<ViewManager>(stores);
}

Task<void> AppState::setupSystemStoreListener() {
    auto stores = storeManager_;
    if (!stores) co_return;
    std::weak_ptr<AppState> weakState = weak_from_this();
    StoreManager::ChangeListener listener = [weakState](std::string, std::string key) -> Task<void> {
        return onSystemStoreChange(weakState, std::move(key));
    };
    auto addListener = [stores, listener] { return stores->addChangeListener(StoreManager::systemStoreId, listener); };
    systemStoreListenerId_ = co_await onCore(coreExecutor_, addListener);
}

// Runs on the core executor, for every change announced on the system store.
Task<void> AppState::onSystemStoreChange(std::weak_ptr<AppState> weakState, std::string key) {
    if (!key.starts_with(ViewManager::keyPrefix)) co_return;
    log(tag, "System store changed: " + key + ", refreshing views");
    auto state = weakState.lock();
    if (!state) co_return;
    co_await asio::co_spawn(state->mainExecutor_, state->refreshViews(), asio::use_awaitable);
}

Task<void> AppState::refreshViews() {
    auto views = viewManager_;
    if (!views) co_return;
    try {
        std::vector<ViewConfiguration> list = co_await onCore(coreExecutor_, views->listViews());
        // The views of a session that has been replaced meanwhile are not shown.
        if (viewManager_ != views) co_return;
        setViews(std::move(list));
        log(tag, "Refreshed views: " + std::to_string(views_.size()) + " views loaded");
    } catch (const std::exception& error) {
        log(tag, "Failed to load views: " + errorDiagnostic(error));
    }
}

// ---- apps ----

Task<void> AppState::rescanApps() {
    auto apps = appManager_;
    setApps(co_await onCore(coreExecutor_, apps->scanApps()));
    log(tag, "Rescanned apps: " + std::to_string(apps_.size()) + " apps");
    co_await checkForAppUpdates();
}

Task<void> AppState::checkForAppUpdates() {
    auto registry = appRegistry_;
    if (!registry) co_return;
    try {
        std::vector<AppUpdate> updates = co_await onCore(coreExecutor_, registry->checkForUpdates(apps_));
        bool any = !updates.empty();
        std::size_t count = updates.size();
        setAvailableUpdates(std::move(updates));
        if (any) log(tag, std::to_string(count) + " app update(s) available");
    } catch (const std::exception& error) {
        log(tag, "Failed to check for app updates: " + errorMessage(error));
    }
}

}  // namespace folivar
