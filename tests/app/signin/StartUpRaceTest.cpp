// Start-up and a sign-in callback racing for the session, on the program's own GLib main
// executor (not the test io_context, whose order hides the race), with a real keyring and the
// development relay: the callback is handed over before the main loop first runs, as a second
// launch or a browser callback at start does. Run many times: every run must end in the user's
// own namespace, and no store of the anonymous namespace may reach the user's account.
#include "app/AuthCallback.h"
#include "app/MainExecutor.h"
#include "app/OnCore.h"
#include "app/support/AppStateFixture.h"
#include "app/support/RelayDevice.h"
#include "core/storage/UserDataDirectory.h"
#include "platform/OwnerOnly.h"
#include "platform/SecretStore.h"
#include "platform/WorkerPool.h"
#include "support/DevServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

namespace folivar {
namespace {

using namespace std::chrono_literals;

// Runs a core operation on `core` and waits for it on the test thread.
template <class T>
T onCoreBlocking(CoreExecutor& core, Task<T> operation) {
    return asio::co_spawn(core.executor(), std::move(operation), asio::use_future).get();
}

// A namespace folder with one store of the user's own in it; answers the store's id.
Task<std::string> namespaceWithStore(std::filesystem::path folder, std::string name) {
    OwnerOnly::createFolder(folder.parent_path());
    OwnerOnly::createFolder(folder);
    auto stores = std::make_shared<StoreManager>(folder);
    StoreMetadata store = co_await stores->createStore(name, {}, false);
    co_return store.id;
}

// What the relay holds for the user, asked by an engine of its own on a scratch namespace.
Task<std::vector<RemoteStore>> remoteStoresOf(boost::urls::url relay, std::string token, std::string userId,
                                              std::filesystem::path scratch) {
    auto stores = std::make_shared<StoreManager>(scratch);
    auto engine = std::make_shared<SyncEngine>(stores, relay, scratch);
    engine->setAuth(token, userId);
    co_await engine->connect();
    std::vector<RemoteStore> remote = co_await engine->listRemoteStores();
    co_await engine->disconnect();
    co_return remote;
}

// Whether a sync start has run to its end: a store refresh after "Connected to sync relay".
bool syncStartEnded(const test::LogCapture& log) {
    const auto lines = log.lines();
    auto connected = std::find(lines.begin(), lines.end(), "[App] Connected to sync relay");
    return std::any_of(connected, lines.end(),
                       [](const std::string& line) { return line.starts_with("[App] Refreshed stores: "); });
}

struct RunResult {
    bool finished = false;
    bool inUsersNamespace = false;
    bool anonymousStoreOnRelay = false;
};

RunResult raceOnce(const test::DevServer& server, const test::DevServer::Token& ada, int run) {
    test::AppStateFixture home;
    const std::filesystem::path root = home.defaultRoot();
    CoreExecutor core;
    SecretStore::clear("one.qorvel.folivar", AuthManager::keychainAccount);

    // The user has signed in on this machine before (so no merge question), and the anonymous
    // namespace holds a store that must never reach the user's account.
    onCoreBlocking(core, namespaceWithStore(UserDataDirectory::getDataDirectory(ada.userId, root), "Ada's notes"));
    const std::string anonymousStore =
        onCoreBlocking(core, namespaceWithStore(UserDataDirectory::getDataDirectory(std::nullopt, root), "Anonymous notes"));

    // A main context of the run's own, iterated by the test thread as GTK iterates its own. It
    // is left to the process: work of this run still queued on it is never run.
    GMainContext* context = g_main_context_new();
    const ServerConfiguration servers = test::RelayDevice::serversOf(server);
    // The registry is a closed port: start-up's update check fails at once.
    auto state = AppState::create(MainExecutor(context), core.executor(),
                                  AppState::Settings{"http://127.0.0.1:9/index.json", servers});
    bool signedIn = false;
    state->userDidLogin().connect([&](const AuthUser&) { signedIn = true; });
    // The callback of a sign-in this program started (its state issued here), so it signs in
    // without a question; it still must wait for start-up's session.
    AuthCallback::handle("folivar://auth?token=" + ada.token + "&state=" + state->loginStates().issue(), state);

    auto settled = [&] { return signedIn && state->isLoaded() && syncStartEnded(home.log()); };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!settled() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(context, FALSE);
    // Whatever else was queued by then (a second sync start) runs too.
    const auto tail = std::chrono::steady_clock::now() + 700ms;
    while (std::chrono::steady_clock::now() < tail) {
        if (!g_main_context_iteration(context, FALSE)) std::this_thread::sleep_for(1ms);
    }

    RunResult result;
    result.finished = settled();
    result.inUsersNamespace = state->currentUser() && state->currentUser()->id == ada.userId && state->storeManager() &&
                              state->storeManager()->getDataDirectory() ==
                                  UserDataDirectory::getDataDirectory(ada.userId, root);

    test::TempDir scratch;
    const auto remote = onCoreBlocking(core, remoteStoresOf(servers.relayURL, ada.token, ada.userId, scratch.path()));
    for (const RemoteStore& store : remote) {
        if (store.id == anonymousStore) result.anonymousStoreOnRelay = true;
    }
    if (!result.finished || !result.inUsersNamespace || result.anonymousStoreOnRelay) {
        ADD_FAILURE() << "run " << run << ": finished " << result.finished << ", in the user's namespace "
                      << result.inUsersNamespace << ", anonymous store on the relay " << result.anonymousStoreOnRelay;
    }

    // As the program ends: pool work resumes its callers on their executors, so it is drained
    // while they still run; then the core stops before the state lets go of its services.
    const auto drainLimit = std::chrono::steady_clock::now() + 10s;
    while (!WorkerPool::waitUntilIdle(10ms) && std::chrono::steady_clock::now() < drainLimit) {
        g_main_context_iteration(context, FALSE);
    }
    core.stop();
    state.reset();
    return result;
}

TEST(StartUpRace, ACallbackAtStartUpEndsInTheUsersNamespaceWithoutUploadingAnonymousStores) {
    test::DevServer server;
    int wrong = 0;
    const int runs = 50;
    for (int run = 0; run < runs; ++run) {
        // A user of its own per run, so one run's uploads cannot hide in another's account.
        const test::DevServer::Token ada = server.issueToken("ada" + std::to_string(run) + "@example.com");
        const RunResult result = raceOnce(server, ada, run);
        if (!result.finished || !result.inUsersNamespace || result.anonymousStoreOnRelay) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << wrong << " of " << runs << " runs ended wrong";
}

}  // namespace
}  // namespace folivar
