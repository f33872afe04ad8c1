// Whole sign-ins through the sign-in callback, with a real keyring (run under with-keyring.sh)
// and the development relay and auth server: the namespace switch, sync start, remote stores,
// badges, a second device of the same user, sign-out, and a relay that cannot be reached.
#include "app/AuthCallback.h"
#include "app/NewViewSheetModel.h"
#include "app/OnCore.h"
#include "app/support/RelayDevice.h"
#include "core/auth/AuthError.h"
#include "core/auth/TestTokens.h"
#include "core/storage/UserDataDirectory.h"
#include "support/DevServer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>

namespace folivar {
namespace {

using namespace std::chrono_literals;

// One device of the user, signed in through the callback.
class SignInDevice : public test::RelayDevice {
public:
    using RelayDevice::RelayDevice;

    void run(Task<void> operation) { main().run(std::move(operation)); }

    // Judges the statuses the state holds now and does not refresh them, so callers poll it
    // through refreshUntil.
    bool allStoresAre(const StoreSyncStatus& status) {
        // With no stores the loop would find nothing wrong and report success, so a list that has
        // not been filled yet counts as not synced.
        if (state->stores().empty()) return false;
        for (const StoreMetadata& store : state->stores()) {
            // A store without a status fails as well; only an entry equal to the wanted status
            // passes.
            auto found = state->storeSyncStatuses().find(store.id);
            if (found == state->storeSyncStatuses().end() || found->second != status) return false;
        }
        return true;
    }

    // Asks the store manager on the core instead of reading the state's list. The result includes
    // the system store and is sorted, so it can be compared with an expected list whatever order
    // the manager uses.
    std::vector<std::string> registeredStoreIds() {
        // Fetched on each call, because a sign-in replaces the manager with the one of the user's
        // namespace.
        auto stores = state->storeManager();
        std::vector<std::string> ids;
        for (const StoreMetadata& store : onCore(stores->listStores())) {
            ids.push_back(store.id);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    bool logContainsText(const std::string& text) { return log().containsFragment(text); }
};

class SignIn : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each has its own server. It outlives the
    // devices, which are locals of the test body.
    test::DevServer server;
};

// Follows one user over two devices. The first is refused with an expired token, then signs in and
// uploads a store, a value and a view. The second must receive all three, and later lose the view
// when the first deletes it.
TEST_F(SignIn, CallbackSignsInSyncsAndASecondDeviceOfTheUserSeesTheData) {
    const test::DevServer::Token ada = server.issueToken("ada@example.com");
    const ServerConfiguration servers = SignInDevice::serversOf(server);
    SignInDevice first(servers);
    // Kept to show that the refused sign-in leaves the very same session object in place, not just
    // one with the same folder.
    const auto anonymousSession = first.state->storeManager();

    // A rejected token changes nothing and is not logged either.
    const std::string expired = test::tokenFor(ada.userId, "ada@example.com", 1'000'000'000);
    AuthCallback::handle("folivar://auth?token=" + expired, first.state);
    // The wait matches only the common start of the message and the next check the exact reason,
    // so a wrong reason fails at once instead of running into the timeout.
    EXPECT_TRUE(first.main().runUntil([&] { return first.log().containsFragment("[App] Login failed: "); }));
    EXPECT_TRUE(first.log().contains("[App] Login failed: " + AuthError::tokenExpired().diagnostic()));
    EXPECT_EQ(first.state->storeManager(), anonymousSession);

    first.signIn(server, "ada@example.com");

    EXPECT_EQ(first.state->currentUser()->id, ada.userId);
    EXPECT_EQ(first.state->currentUser()->email, "ada@example.com");
    EXPECT_EQ(first.state->storeManager()->getDataDirectory(),
              UserDataDirectory::getDataDirectory(ada.userId, first.state->rootDirectory()));
    for (const char* line : {"[App] Logged in as: ada@example.com", "[App] Set auth credentials for sync (user: ada@example.com)",
                             "[App] Connected to sync relay", "[App] Syncing store: System"}) {
        EXPECT_TRUE(first.log().contains(line)) << line;
    }
    auto engine = first.syncEngine();
    ASSERT_NE(engine, nullptr);
    EXPECT_TRUE(engine->getIsConnected());

    // Data and a view on the first device, confirmed by the relay.
    const std::string notes = std::string(first.call("stores.create", {{"name", "Notes"}}).as_object().at("id").as_string());
    // The only value written to this store, which is why its item count is expected to be 1
    // further down.
    first.call("set", {{"storeId", notes}, {"key", "greeting"}, {"value", "hello"}});
    auto views = first.state->viewManager();
    JSONObject noConfig;
    // Made through the view manager and not the sheet, so the test has to push it to the relay
    // itself.
    const ViewConfiguration view =
        first.main().run(onCore(first.main().coreExecutor(), views->createView("notes", "Shared", "*", std::nullopt, noConfig)));
    // A view is kept in the system store under this key, so the push below names that store and
    // not notes.
    const std::string viewKey = "view:" + view.id;
    std::vector<std::string> viewKeys{viewKey};
    first.main().run(onCore(first.main().coreExecutor(), engine->pushChanges(StoreManager::systemStoreId, viewKeys)));
    // The statuses change only after the relay has answered, hence the repeated refresh instead of
    // a single look.
    EXPECT_TRUE(first.refreshUntil([&] { return first.allStoresAre(StoreSyncStatus::synced()); }))
        << "the badges turn synced once the relay confirms";
    EXPECT_EQ(first.state->storeItemCounts().at(notes), 1);
    EXPECT_FALSE(first.logContainsText(ada.token));
    EXPECT_FALSE(first.logContainsText(expired));

    {
        // The second device signs in through the login page's redirect.
        SignInDevice second(servers);
        const std::string callback = server.loginRedirect("ada@example.com", "folivar://auth");
        ASSERT_TRUE(callback.starts_with("folivar://auth?token="));
        second.openCallback(callback);

        EXPECT_EQ(second.state->currentUser()->id, ada.userId);
        // The store was created on the first device, so the second has to make a local one under
        // the same id.
        EXPECT_TRUE(second.log().contains("[App] Created local store for remote: " + notes));
        EXPECT_FALSE(second.log().containsFragment("Created local store for remote: _system"));
        std::vector<std::string> expectedIds{StoreManager::systemStoreId, notes};
        std::sort(expectedIds.begin(), expectedIds.end());
        EXPECT_EQ(second.registeredStoreIds(), expectedIds) << "no system store of the relay becomes a local store";
        // valueText gives the value as JSON, so the string arrives with its quotes.
        EXPECT_TRUE(second.main().runUntil([&] { return second.valueText(notes, "greeting") == "\"hello\""; }, 30s));
        EXPECT_TRUE(second.refreshUntil([&] { return second.allStoresAre(StoreSyncStatus::synced()); }));
        // Sign-in does not wait for the view, so the list is polled until sync has brought it.
        EXPECT_TRUE(second.main().runUntil(
            [&] {
                const auto& list = second.state->views();
                return std::any_of(list.begin(), list.end(), [&](const ViewConfiguration& v) { return v.id == view.id; });
            },
            30s))
            << "the first device's view arrives in the system store";

        // Deleting the view on the first device pushes the deletion; the second device's
        // system-store listener hears it and drops the view.
        first.run(first.state->deleteView(view.id));
        // The view was seen in this list above, so its absence now means the deletion arrived and
        // not that the view never came.
        EXPECT_TRUE(second.main().runUntil(
            [&] {
                const auto& list = second.state->views();
                return std::none_of(list.begin(), list.end(), [&](const ViewConfiguration& v) { return v.id == view.id; });
            },
            30s));

        // The callback was checked to start with this prefix, so cutting it off leaves the text
        // from the token onwards.
        const std::string secondToken = callback.substr(std::string("folivar://auth?token=").size());
        // While the second device exists, every line of both goes to its capture.
        for (const std::string& token : {ada.token, secondToken}) {
            EXPECT_FALSE(second.logContainsText(token));
            EXPECT_FALSE(first.logContainsText(token));
        }
    }
}

// The new-view sheet pushes the view it created, so the user's other devices get it.
TEST_F(SignIn, AViewCreatedInTheSheetReachesTheUsersOtherDevice) {
    const test::DevServer::Token ada = server.issueToken("ada@example.com");
    const ServerConfiguration servers = SignInDevice::serversOf(server);
    SignInDevice first(servers);
    first.openCallback("folivar://auth?token=" + ada.token);
    const std::string notes = std::string(first.call("stores.create", {{"name", "Notes"}}).as_object().at("id").as_string());

    // Stands in for the window that shows the sheet. As a sigc::trackable it disconnects its slot
    // when destroyed, and it is declared before the sheet so that it outlives it.
    struct Presenter : sigc::trackable {
        bool presented = true;
        void set(bool value) { presented = value; }
    } presenter;
    auto sheet = NewViewSheetModel::create(first.state, sigc::mem_fun(presenter, &Presenter::set));
    sheet->setName("Travel");
    sheet->setSelectedAppId("notes");
    sheet->setWriteStoreId(notes);
    sheet->createView();
    // The sheet asks to be hidden when its work is done, so the selection, the view count and the
    // log can be read right after this.
    ASSERT_TRUE(first.main().runUntil([&] { return !presenter.presented; }, 30s));
    const std::string viewId = *first.state->selectedViewId();
    const auto sheetLines = test::linesStartingWith(first.log(), "[NewViewSheet] ");
    const std::vector<std::string> expected{
        "[NewViewSheet] Creating view: Travel for app notes",
        "[NewViewSheet] View created: " + viewId,
        "[NewViewSheet] Pushed view to sync",
        "[NewViewSheet] Views refreshed, count: " + std::to_string(first.state->views().size()),
        "[NewViewSheet] Selected view: " + viewId,
    };
    // Comparing the whole list fixes the order of the steps and lets no extra sheet line through,
    // such as one about a failed push.
    EXPECT_EQ(sheetLines, expected);

    SignInDevice second(servers);
    second.openCallback(server.loginRedirect("ada@example.com", "folivar://auth"));
    EXPECT_TRUE(second.main().runUntil(
        [&] {
            const auto& list = second.state->views();
            // The name and the write store are compared too, so a view that arrives with the right
            // id but without its settings does not pass.
            return std::any_of(list.begin(), list.end(), [&](const ViewConfiguration& v) {
                return v.id == viewId && v.name == "Travel" && v.writeStoreId == notes;
            });
        },
        30s))
        << "the view arrives with the user's system store";
}

TEST_F(SignIn, AStoreIsPendingWhileTheRelayIsFrozenAndSyncedAfterwards) {
    const test::DevServer::Token ada = server.issueToken("ada@example.com");
    SignInDevice device(SignInDevice::serversOf(server));
    device.openCallback("folivar://auth?token=" + ada.token);
    const std::string notes = std::string(device.call("stores.create", {{"name", "Notes"}}).as_object().at("id").as_string());
    // Everything must be confirmed before the freeze; otherwise the pending count below could
    // include the creation of the store.
    ASSERT_TRUE(device.refreshUntil([&] { return device.allStoresAre(StoreSyncStatus::synced()); }));

    server.suspend();
    // Three different keys give three unconfirmed changes and three items; writing one key three
    // times would leave a single item.
    for (const char* key : {"a", "b", "c"}) device.call("set", {{"storeId", notes}, {"key", key}, {"value", 1}});
    // One refresh is enough, as the writes are local and the frozen relay cannot confirm them in
    // between.
    device.run(device.state->refreshStores());
    EXPECT_EQ(device.state->storeSyncStatuses().at(notes), StoreSyncStatus::pending(3));
    EXPECT_EQ(device.state->storeItemCounts().at(notes), 3);

    server.resume();
    // Nothing is written or signed in again: the engine has to deliver the three waiting changes
    // by itself.
    EXPECT_TRUE(device.refreshUntil([&] { return device.allStoresAre(StoreSyncStatus::synced()); }));
}

TEST_F(SignIn, SignOutReturnsToTheAnonymousNamespaceAndDisconnectsTheUsersEngine) {
    const test::DevServer::Token ada = server.issueToken("ada@example.com");
    SignInDevice device(SignInDevice::serversOf(server));
    // Read before the sign-in, while the anonymous namespace is still open, to have something to
    // compare with after the sign-out.
    const auto anonymousFolder = device.state->storeManager()->getDataDirectory();
    device.openCallback("folivar://auth?token=" + ada.token);
    // This reference keeps the user's engine alive past the sign-out, so the test can see that it
    // was disconnected and not merely dropped by the state.
    auto engine = device.syncEngine();
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(engine->getIsConnected());

    device.run(device.state->logout());

    EXPECT_EQ(device.logouts, 1);
    EXPECT_EQ(device.state->currentUser(), std::nullopt);
    // The folder is compared and not the manager, so a newly opened manager on the anonymous
    // namespace is accepted.
    EXPECT_EQ(device.state->storeManager()->getDataDirectory(), anonymousFolder);
    EXPECT_FALSE(engine->getIsConnected());
    EXPECT_EQ(device.syncEngine(), nullptr);
    auto auth = device.state->authManager();
    // The token must be gone as well, not just the user shown.
    EXPECT_EQ(device.main().run(onCore(device.main().coreExecutor(), auth->currentToken())), std::nullopt);
}

TEST_F(SignIn, AnUnreachableRelayLeavesTheUserSignedInAndTheEngineRetrying) {
    const test::DevServer::Token ada = server.issueToken("ada@example.com");
    // Only the relay is out of reach. The auth server is the running one, so what fails here is
    // sync and not the sign-in.
    SignInDevice device(SignInDevice::serversAt("ws://127.0.0.1:1", server.authURL()));
    const auto started = std::chrono::steady_clock::now();
    device.openCallback("folivar://auth?token=" + ada.token);
    // A bound on the whole sign-in, so that it cannot hang on a relay that does not answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);

    EXPECT_EQ(device.state->currentUser()->id, ada.userId);
    EXPECT_TRUE(device.log().containsFragment("[App] Failed to discover remote stores: "));
    // The retry may be scheduled after the sign-in has returned, so this line is waited for,
    // unlike the one before.
    EXPECT_TRUE(device.main().runUntil(
        [&] { return device.log().containsFragment("[SyncEngine] Scheduling reconnect attempt"); }, 10s));

    // Still usable: writes land locally and are kept for the relay.
    const std::string notes = std::string(device.call("stores.create", {{"name", "Notes"}}).as_object().at("id").as_string());
    device.call("set", {{"storeId", notes}, {"key", "a"}, {"value", 1}});
    device.run(device.state->refreshStores());
    EXPECT_EQ(device.state->storeItemCounts().at(notes), 1);
    auto engine = device.syncEngine();
    // The value written above has to be among the changes still owed to the relay. The check asks
    // for at least one and leaves open what else the engine counts.
    EXPECT_GE(device.main().run(onCore(device.main().coreExecutor(), engine->getDirtyCount(notes))), 1u);
    EXPECT_FALSE(device.log().containsFragment(ada.token));
}

}  // namespace
}  // namespace folivar
