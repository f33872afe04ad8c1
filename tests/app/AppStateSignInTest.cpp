// AppState's sign-in completion, merge decision, sign-out, store refresh and view deletion,
// and the sign-in callback's unusable URLs, on real namespaces in temporary folders. No keyring
// and no relay here (the fixture's session bus leads nowhere; the relay is a closed port);
// tests/app/signin runs the same operations against both.
#include "app/AuthCallback.h"
#include "app/OnCore.h"
#include "app/support/AppStateFixture.h"
#include "core/auth/AuthError.h"
#include "core/auth/TestTokens.h"
#include "core/storage/UserDataDirectory.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>

namespace folivar {
namespace {

using namespace std::chrono_literals;

// The time is fixed at 36,500 days after the start of 1970, which falls in December 2069. As it
// does not depend on the clock, two calls with the same id compare equal, and tests can build the
// expected user afresh.
AuthUser userNamed(const std::string& id) {
    return AuthUser{id, id + "@example.com", std::chrono::sys_seconds(std::chrono::hours(24 * 365 * 100))};
}

// Holds the state under test as a member so that the helpers can reach it. They follow whatever
// session is current, so the same call writes to the anonymous namespace before a sign-in and to
// the user's after it.
class AppStateSignIn : public ::testing::Test, public test::AppStateFixture {
protected:
    // Must come after any change of the instance suffix, which decides the data folder. It waits
    // for the start-up update check because many tests compare the log lines written from some
    // point on.
    std::shared_ptr<AppState> start() {
        state = startLoaded(AppState::Settings{"", unreachableServers()});
        waitForStartUpUpdateCheck();
        return state;
    }

    // Runs one AppState operation on the main actor to its end.
    void run(Task<void> operation) { main().run(std::move(operation)); }

    // Writes to the current session's registry only. The published store list does not change
    // until refreshStores() or an account change renews it.
    StoreMetadata createStore(const std::string& name) {
        auto stores = state->storeManager();
        return main().run(onCore(main().coreExecutor(), stores->createStore(name, {}, false)));
    }

    // Opens the store by id and writes one item, all on the core executor.
    void setItem(const std::string& storeId, const std::string& key, int value) {
        auto stores = state->storeManager();
        // The coroutine captures nothing and takes its values as parameters, which are copied into
        // its frame and so stay valid across each co_await.
        auto write = [](std::shared_ptr<StoreManager> stores, std::string storeId, std::string key,
                        int value) -> Task<void> {
            std::shared_ptr<Store> store = co_await stores->getStore(storeId);
            co_await store->set(key, JSONValue(value));
        };
        main().run(onCore(main().coreExecutor(), write(stores, storeId, key, value)));
    }

    // Refreshes the state after the write, so the new view is in views() when this returns and can
    // be selected at once.
    ViewConfiguration createView(const std::string& name) {
        auto views = state->viewManager();
        JSONObject noConfig;
        ViewConfiguration view =
            main().run(onCore(main().coreExecutor(), views->createView("notes", name, "*", std::nullopt, noConfig)));
        run(state->refreshViews());
        return view;
    }

    // Reads the list the state has published, not the registry, so a store just created is missing
    // until a refresh.
    std::vector<std::string> storeIds() const {
        std::vector<std::string> ids;
        for (const StoreMetadata& store : state->stores()) ids.push_back(store.id);
        return ids;
    }

    // Without a user id this is the anonymous namespace. It starts from the state's root folder
    // and so follows the instance suffix of the running case.
    std::filesystem::path namespaceFolder(const std::optional<std::string>& userId) const {
        return UserDataDirectory::getDataDirectory(userId, state->rootDirectory());
    }

    // Each case of a table starts from a data folder of its own.
    std::unique_ptr<test::ScopedEnv> ownInstance(const void* testCase) {
        // Elements of one array have different addresses, so the suffixes within a table differ.
        // The caller keeps the returned object for the whole pass and makes it before start(),
        // which reads the variable.
        return std::make_unique<test::ScopedEnv>("FOLIVAR_INSTANCE", "case-" + std::to_string(reinterpret_cast<std::uintptr_t>(testCase)));
    }

    // The log lines written from `first` on.
    std::vector<std::string> linesSince(std::size_t first) {
        // The start is clamped to the number of lines: with 7 lines and `first` at 10 the result
        // is empty instead of a range that begins past the end.
        auto lines = log().lines();
        return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(std::min(first, lines.size())),
                                        lines.end());
    }

    // Table tests reset this at the end of each pass, while the pass's instance suffix is still
    // set, so that the next start() does not overlap with the old state.
    std::shared_ptr<AppState> state;
};

// ---- sign-in completion and the merge decision ----

TEST_F(AppStateSignIn, FirstSignInWhileAnonymousHoldsAStoreWaitsForTheMergeDecision) {
    start();
    const StoreMetadata notes = createStore("Notes");
    const auto anonymousSession = state->storeManager();
    std::vector<std::string> logins;
    // Connected before the sign-in, so a login announced too early, before the user has chosen,
    // would be recorded.
    state->userDidLogin().connect([&](const AuthUser& user) { logins.push_back(user.id); });

    run(state->handleLoginSuccess(userNamed("ada")));

    EXPECT_TRUE(state->showMergePrompt());
    // The user is parked here until the decision and is not yet the current one; completeLogin()
    // takes it from here in the next test.
    EXPECT_EQ(state->pendingLoginUser(), userNamed("ada"));
    EXPECT_EQ(state->currentUser(), std::nullopt);
    EXPECT_EQ(state->storeManager(), anonymousSession) << "the anonymous session stays until the choice";
    EXPECT_TRUE(logins.empty());
    EXPECT_TRUE(log().contains("[App] First login for user ada@example.com, anonymous has data - showing merge prompt"));
    EXPECT_FALSE(log().containsFragment("Initializing session for user: ada"));
}

TEST_F(AppStateSignIn, MergeDecisionGivesTheUsersNamespaceWithOrWithoutTheAnonymousStores) {
    // `line` is the start of the log line, to which the user id is added. It is read only when
    // `storeCopied` is true, since a string must not be built from the null pointer of the second
    // case.
    struct Case {
        bool merge;
        bool storeCopied;
        const char* line;
    };
    const Case cases[] = {
        {true, true, "[App] Merged anonymous data to user "},
        {false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.merge ? "merge" : "no merge");
        auto instance = ownInstance(&c);
        // The log goes on across both passes, so the second one has to look only at its own lines;
        // otherwise it would find the merge line of the first.
        const std::size_t first = log().lines().size();
        start();
        const StoreMetadata notes = createStore("Notes");
        setItem(notes.id, "a", 1);
        // Different ids keep the check for the session line from being met by a line of the other
        // pass.
        const std::string userId = c.merge ? "merging" : "starting-fresh";
        std::vector<std::string> logins;
        state->userDidLogin().connect([&](const AuthUser& user) { logins.push_back(user.id); });
        run(state->handleLoginSuccess(userNamed(userId)));
        ASSERT_TRUE(state->showMergePrompt());

        run(state->completeLogin(*state->pendingLoginUser(), c.merge));

        EXPECT_FALSE(state->showMergePrompt());
        EXPECT_EQ(state->pendingLoginUser(), std::nullopt);
        EXPECT_EQ(state->currentUser(), userNamed(userId));
        EXPECT_EQ(logins, std::vector<std::string>{userId});
        EXPECT_TRUE(log().contains("[App] Session initialized for user: " + userId));
        const std::vector<std::string> ids = storeIds();
        // Counting instead of searching also catches a store that is listed twice after the merge.
        EXPECT_EQ(std::count(ids.begin(), ids.end(), notes.id), c.storeCopied ? 1 : 0)
            << "the store list is renewed by connectToSync's refresh";
        if (c.storeCopied) {
            // The count of 1 is the item "a" set above, so the contents came along and not just
            // the registry entry.
            EXPECT_EQ(state->storeItemCounts().at(notes.id), 1);
            EXPECT_TRUE(log().contains(std::string(c.line) + userId));
        } else {
            for (const std::string& line : linesSince(first)) EXPECT_EQ(line.find("Merged anonymous data"), std::string::npos);
        }
        EXPECT_TRUE(std::filesystem::exists(namespaceFolder(std::nullopt) / "stores" / notes.id))
            << "the anonymous data stays where it is";
        state.reset();
    }
}

TEST_F(AppStateSignIn, NoMergePromptForAKnownUserOrAnAnonymousNamespaceWithoutUserStores) {
    // The rows separate the two conditions: the first has an anonymous store but a known user, the
    // others a new user but nothing in the anonymous namespace that counts as a user's store.
    struct Case {
        const char* name;
        bool userHasNamespace;
        std::vector<std::string> anonymousFolders;  // made under data/anonymous/stores
        bool anonymousUserStore;
    };
    const Case cases[] = {
        {"known user, anonymous holds a store", true, {}, true},
        {"only the system store", false, {}, false},
        {"only hidden and internal folders", false, {"_archive", ".partial"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto instance = ownInstance(&c);
        const std::string userId = "grace";
        start();
        if (c.userHasNamespace) {
            // A namespace exists once its registry database does.
            std::filesystem::create_directories(namespaceFolder(userId));
            // Constructed only for the registry database it leaves behind. It is gone at the end
            // of this block, before the sign-in opens the same namespace.
            StoreManager known(namespaceFolder(userId));
        }
        for (const std::string& folder : c.anonymousFolders) {
            // These folders are made on disk without a registry entry. Names that begin with an
            // underscore or a dot must not be taken for stores a user would want to merge.
            std::filesystem::create_directories(namespaceFolder(std::nullopt) / "stores" / folder);
        }
        if (c.anonymousUserStore) createStore("Anonymous notes");

        run(state->handleLoginSuccess(userNamed(userId)));

        EXPECT_FALSE(state->showMergePrompt());
        EXPECT_EQ(state->currentUser(), userNamed(userId));
        EXPECT_FALSE(log().containsFragment("showing merge prompt"));
        state.reset();
    }
}

// ---- the selection after a namespace change ----

TEST_F(AppStateSignIn, SignInAndSignOutKeepOrReplaceTheSelectedView) {
    start();
    const ViewConfiguration anonymousView = createView("Anonymous");
    // Selected so that the switch to ada has a selection to drop; the id does not exist in her
    // namespace.
    state->setSelectedViewId(anonymousView.id);

    // Into a namespace without views: nothing to select.
    run(state->completeLogin(userNamed("ada"), false));
    EXPECT_TRUE(state->views().empty());
    EXPECT_EQ(state->selectedViewId(), std::nullopt);

    // A view of ada's, and the same view record in the anonymous namespace too.
    const ViewConfiguration shared = createView("Shared");
    // Selecting this one, which exists only for ada, forces the sign-out below to find a
    // replacement.
    const ViewConfiguration adasOwn = createView("Ada's own");
    state->setSelectedViewId(adasOwn.id);
    int logouts = 0;
    state->userDidLogout().connect([&] { ++logouts; });

    // Out to the anonymous namespace: ada's own view is not there, so the first view is.
    run(state->logout());
    EXPECT_EQ(logouts, 1);
    EXPECT_EQ(state->currentUser(), std::nullopt);
    ASSERT_FALSE(state->views().empty());
    EXPECT_EQ(state->selectedViewId(), state->views().front().id);
    // The check before states the rule, the first view of the list; this one pins down which view
    // that is, as the anonymous namespace holds just one.
    EXPECT_EQ(state->selectedViewId(), anonymousView.id);
    EXPECT_FALSE(log().containsFragment("[App] Logged out")) << "sign-out writes no line of its own";

    // Fetched after the sign-out, so it is the anonymous session's manager. Passing ada's record
    // to it stores a view with the same id here, which gives both namespaces a view in common.
    auto views = state->viewManager();
    main().run(onCore(main().coreExecutor(), views->updateView(shared)));
    // The write went past the state, so the published list needs a refresh before the view is
    // selected.
    run(state->refreshViews());
    state->setSelectedViewId(shared.id);

    // A view present in both namespaces stays selected.
    run(state->completeLogin(userNamed("ada"), false));
    EXPECT_EQ(state->selectedViewId(), shared.id);

    // No selection stays no selection.
    state->setSelectedViewId(std::nullopt);
    run(state->logout());
    EXPECT_EQ(state->selectedViewId(), std::nullopt);
}

// Nothing of the previous account stays listed: sign-out and every account switch renew the
// list themselves, whether the sync start gets to its own refresh or not.
TEST_F(AppStateSignIn, SignOutAndEveryAccountSwitchRefreshTheStoreList) {
    start();
    const StoreMetadata anonymous = createStore("Anonymous");
    // Publishes the anonymous store first. Without it the list could be empty already, and its
    // being empty after the switch would show nothing.
    run(state->refreshStores());
    run(state->completeLogin(userNamed("ada"), false));
    EXPECT_TRUE(storeIds().empty()) << "ada's namespace holds no store yet";
    const StoreMetadata adas = createStore("Ada's");
    // Fills the list again for the same reason, this time ahead of the switch from ada to bob.
    run(state->refreshStores());
    ASSERT_EQ(storeIds(), std::vector<std::string>{adas.id});

    run(state->completeLogin(userNamed("bob"), false));
    EXPECT_TRUE(storeIds().empty());
    // The counts are kept apart from the list of stores, so entries of ada's could outlive it.
    EXPECT_TRUE(state->storeItemCounts().empty());

    run(state->logout());
    EXPECT_EQ(storeIds(), std::vector<std::string>{anonymous.id});
    // The lookup throws when the store has no entry, so a status left out of the refresh fails the
    // test too.
    EXPECT_EQ(state->storeSyncStatuses().at(anonymous.id), StoreSyncStatus::offline());
}

// The copy of a merge runs off the core thread: a page's "get" is answered while ~100 MB of
// anonymous data are copied into the account.
TEST_F(AppStateSignIn, PagesAreAnsweredWhileALargeMergeCopies) {
    start();
    const StoreMetadata big = createStore("Big");
    // The item each "get" below asks for; its value 1 is the expected answer.
    setItem(big.id, "greeting", 1);
    {
        // Bytes of the store's own folder, copied with it.
        std::ofstream padding(namespaceFolder(std::nullopt) / "stores" / big.id / "padding.bin", std::ios::binary);
        // A block of 1 MiB written 128 times gives 134,217,728 bytes. The enclosing scope closes
        // the file before the merge starts, so nothing is left in the stream's buffer.
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 128; ++i) padding << block;
    }
    run(state->handleLoginSuccess(userNamed("ada")));
    ASSERT_TRUE(state->showMergePrompt());
    // Taken before the merge, so the requests go through the anonymous session's handler to the
    // store that is being copied.
    auto bridge = state->bridgeHandler();
    const boost::json::value getRequest = boost::json::object{{"storeId", big.id}, {"key", "greeting"}};

    bool merged = false;
    // The shared pointer is held in the coroutine's frame, while `merged` refers to the test's
    // local variable; the wait near the end keeps that variable in scope until it is set.
    auto merge = [](std::shared_ptr<AppState> state, bool& merged) -> Task<void> {
        co_await state->answerMergePrompt(userNamed("ada"), true);
        merged = true;
    };
    state->startTask(merge(state, merged));
    // The merge starts on the main actor; gets go to the core from this thread meanwhile.
    main().runFor(5ms);
    const auto mergeStarted = std::chrono::steady_clock::now();
    int answeredDuringMerge = 0;
    // Nothing in this loop runs the main actor, so the line that ends it has to be written from
    // elsewhere while this thread waits for answers.
    while (!log().containsFragment("[DataMigration] Merged ")) {
        // The future blocks this thread and not the core. If the copy held up the core thread, the
        // answer would come late, and after 30 seconds the test would stop.
        auto answer = asio::co_spawn(main().coreExecutor(), bridge->handle("get", getRequest, std::nullopt), asio::use_future);
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(answer.get(), boost::json::value(1));
        // The log is looked at again after the answer: a reply that was waiting until the copy had
        // finished arrives together with the line and is not counted.
        if (!log().containsFragment("[DataMigration] Merged ")) ++answeredDuringMerge;
    }
    EXPECT_GT(answeredDuringMerge, 0) << "no get was answered while the copy ran";
    RecordProperty("getsAnsweredDuringMerge", answeredDuringMerge);
    RecordProperty("mergeMilliseconds", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - mergeStarted).count()));
    // The task resumes on the main actor after the copy, so the actor has to be run again before
    // the sign-in can complete and `merged` is set.
    ASSERT_TRUE(main().runUntil([&] { return merged; }, 60s));
    EXPECT_EQ(state->currentUser(), userNamed("ada"));
    EXPECT_TRUE(std::filesystem::exists(namespaceFolder("ada") / "stores" / big.id / "padding.bin"));
}

// ---- store refresh ----

TEST_F(AppStateSignIn, RefreshStoresCountsItemsAndMarksEveryStoreOfflineWithoutAnEngine) {
    start();
    const StoreMetadata empty = createStore("Empty");
    const StoreMetadata three = createStore("Three");
    const StoreMetadata broken = createStore("Broken");
    setItem(three.id, "a", 1);
    setItem(three.id, "b", 2);
    setItem(three.id, "c", 3);
    // A fourth item in the same store, whose key starts with an underscore; the expected count
    // stays at 3.
    setItem(three.id, "_hidden", 4);
    // A registered store whose folder no longer opens gets no count.
    auto stores = state->storeManager();
    // Comes before the file is removed, because a store the manager still had open could be
    // counted without reading its folder.
    auto forget = [stores] { stores->cleanup(); };
    main().run(onCore(main().coreExecutor(), forget));
    std::filesystem::remove(namespaceFolder(std::nullopt) / "stores" / broken.id / "metadata.json");

    run(state->refreshStores());

    EXPECT_EQ(storeIds(), (std::vector<std::string>{empty.id, three.id, broken.id}))
        << "registry order, without the system store";
    // The broken store has no entry at all, not a zero, which sets it apart from the empty one. It
    // is still listed above and has a status below.
    EXPECT_EQ(state->storeItemCounts(), (std::map<std::string, std::int64_t>{{empty.id, 0}, {three.id, 3}}));
    EXPECT_EQ(state->storeSyncStatuses(), (std::map<std::string, StoreSyncStatus>{
                                              {empty.id, StoreSyncStatus::offline()},
                                              {three.id, StoreSyncStatus::offline()},
                                              {broken.id, StoreSyncStatus::offline()}}));
    EXPECT_TRUE(log().contains("[App] Refreshed stores: 3 stores loaded"));
}

// ---- view deletion ----

TEST_F(AppStateSignIn, DeletingAViewAnnouncesItAndMovesTheSelection) {
    // Indexes refer to the views as created, before the deletion. In the first row view 0 of 3 is
    // selected and deleted, and the selection moves to view 1, which is then the first one left.
    struct Case {
        const char* name;
        int viewCount;
        int deleted;                 // index of the deleted view
        std::optional<int> selected;  // index of the selected view before
        std::optional<int> expected;  // index of the selected view after (of the views before)
    };
    const Case cases[] = {
        {"selected, others remain", 3, 0, 0, 1},
        {"selected, the only view", 1, 0, 0, std::nullopt},
        {"not selected", 2, 1, 0, 0},
        {"nothing selected", 2, 0, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto instance = ownInstance(&c);
        start();
        std::vector<ViewConfiguration> views;
        for (int i = 0; i < c.viewCount; ++i) views.push_back(createView("View " + std::to_string(i)));
        state->setSelectedViewId(c.selected ? std::optional(views[*c.selected].id) : std::nullopt);
        std::vector<std::string> announced;
        auto stores = state->storeManager();
        // Registered on the core executor, where the store manager is used. The listener writes to
        // a vector of this pass, so it must not be called after the pass has ended.
        auto listen = [&announced, stores] {
            stores->addChangeListener(StoreManager::systemStoreId, [&announced](std::string, std::string key) -> Task<void> {
                announced.push_back(key);
                co_return;
            });
        };
        main().run(onCore(main().coreExecutor(), listen));
        const std::string id = views[c.deleted].id;
        // Taken after the views are created and selected, so that their refresh lines stay out of
        // the exact comparison below.
        const std::size_t first = log().lines().size();

        run(state->deleteView(id));

        EXPECT_EQ(announced, std::vector<std::string>{"view:" + id});
        EXPECT_EQ(state->selectedViewId(), c.expected ? std::optional(views[*c.expected].id) : std::nullopt);
        EXPECT_EQ(state->views().size(), static_cast<std::size_t>(c.viewCount - 1));
        const auto lines = linesSince(first);
        // Other components log during a deletion as well; only the state's own lines have a fixed
        // text and order here.
        const std::vector<std::string> appLines = [&] {
            std::vector<std::string> result;
            std::copy_if(lines.begin(), lines.end(), std::back_inserter(result),
                         [](const std::string& line) { return line.starts_with("[App] "); });
            return result;
        }();
        const std::string remaining = std::to_string(c.viewCount - 1);
        // The refresh line is expected twice: the first follows the announced change of the system
        // store, the second belongs to the deletion itself. With 3 views at the start both say 2.
        EXPECT_EQ(appLines, (std::vector<std::string>{
                                "[App] Deleting view: " + id, "[App] ViewManager.deleteView completed",
                                "[App] System store changed: view:" + id + ", refreshing views",
                                "[App] Refreshed views: " + remaining + " views loaded",
                                "[App] Refreshed views: " + remaining + " views loaded",
                                "[App] Delete complete, views count: " + remaining}));
        EXPECT_FALSE(std::filesystem::exists(namespaceFolder(std::nullopt) / "dirty-tracker.json"))
            << "nothing is pushed without a sync engine";
        state.reset();
    }
}

TEST_F(AppStateSignIn, AFailedViewDeletionWritesOnlyItsTwoLines) {
    start();
    const ViewConfiguration kept = createView("Kept");
    state->setSelectedViewId(kept.id);
    // The system store no longer opens: the view registry cannot reach it.
    auto stores = state->storeManager();
    // As in the store refresh test, the manager lets go of its open stores first, so that the next
    // access has to read the folder that is about to lose its metadata.
    auto forget = [stores] { stores->cleanup(); };
    main().run(onCore(main().coreExecutor(), forget));
    std::filesystem::remove(namespaceFolder(std::nullopt) / "stores" / StoreManager::systemStoreId / "metadata.json");
    const std::size_t first = log().lines().size();

    run(state->deleteView(kept.id));

    // Compares every line of the log, not just the state's own. No refresh or completion line may
    // follow, so the failure ends the operation there.
    EXPECT_EQ(linesSince(first), (std::vector<std::string>{"[App] Deleting view: " + kept.id,
                                                            "[App] Failed to delete view: systemStoreNotAvailable"}));
    EXPECT_EQ(state->selectedViewId(), kept.id);
    EXPECT_EQ(state->views().size(), 1u);
}

// ---- subjects that cannot name a folder ----

// A subject names the user's folder under the data folder; one that folder cannot hold is
// refused before anything is asked or stored, like a path. The last case fits the file-name
// limit but not the length of path SQLite opens, below a data folder with a long name.
TEST_F(AppStateSignIn, ASubjectTheDataFolderCannotHoldIsRefusedAtTheCallback) {
    // `instance` is chosen per row instead of taken from ownInstance(), because in the last row
    // the length of the data folder's name is part of the case.
    struct Case {
        const char* name;
        std::string subject;
        std::string instance;
    };
    // A file name on Linux holds at most 255 bytes, so 256 is one too many. The last row's 240 and
    // 200 each fit, but together they take 440 characters before the folders around them are
    // added.
    const Case cases[] = {
        {"a path", "../x", "path"},
        {"longer than a file name", std::string(256, 'a'), "long-name"},
        {"too deep below a long data folder", std::string(240, 'b'), std::string(200, 'i')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv instance("FOLIVAR_INSTANCE", c.instance);
        start();
        const auto session = state->storeManager();
        const std::string token = test::tokenFor(c.subject, "x@example.com", 4'000'000'000);
        const std::size_t first = log().lines().size();

        // The state value has just been issued by the same AppState, so the refusal is not owed to
        // a missing or unknown one.
        AuthCallback::handle("folivar://auth?token=" + token + "&state=" + state->loginStates().issue(), state);

        const std::string refused = "[App] Login failed: " + AuthError::invalidToken().diagnostic();
        // handle() returns nothing to wait on, so the main actor is run until the line appears.
        // The whole line is compared, within this pass's part of the log, as all rows expect the
        // same text.
        EXPECT_TRUE(main().runUntil([&] {
            const auto lines = linesSince(first);
            return std::find(lines.begin(), lines.end(), refused) != lines.end();
        }, 10s));
        EXPECT_EQ(state->signInToConfirm(), std::nullopt);
        EXPECT_EQ(state->currentUser(), std::nullopt);
        EXPECT_EQ(state->storeManager(), session);
        EXPECT_FALSE(log().containsFragment("Failed to open store registry"));
        std::error_code error;
        // is_empty() reports an error when the folder does not exist. Either outcome is accepted,
        // since both mean that no user folder was made.
        EXPECT_TRUE(std::filesystem::is_empty(state->rootDirectory() / "data" / "users", error) || error);
        state.reset();
    }
}

// ---- the callback's unusable URLs ----

TEST_F(AppStateSignIn, UnusableCallbackURLsWriteTheirLineAndChangeNothing) {
    // `lines` is the complete output expected for the URL; an empty list means that it is passed
    // over in silence.
    struct Case {
        const char* url;
        std::vector<std::string> lines;
    };
    const std::string rejected = "[App] Login failed: " + AuthError::invalidToken().diagnostic();
    // The rows differ in small ways that matter: without the two slashes "auth" is no host and is
    // logged as nil, and "?token" without an equals sign counts as a missing token, while
    // "?token=" has an empty one that is rejected as invalid.
    const Case cases[] = {
        {"https://auth?token=a.b.c", {}},
        {"mailto:someone@example.com", {}},
        {"folivar://login?token=a.b.c", {"[App] Unknown URL scheme host: login"}},
        {"folivar:auth?token=a.b.c", {"[App] Unknown URL scheme host: nil"}},
        {"folivar://auth", {"[App] Invalid auth callback URL: folivar://auth"}},
        {"folivar://auth?state=1", {"[App] Invalid auth callback URL: folivar://auth?state=1"}},
        {"folivar://auth?token", {"[App] Invalid auth callback URL: folivar://auth?token"}},
        {"folivar://auth?token=", {rejected}},
        {"folivar://auth?token=not-a-token&token=x", {rejected}},
    };
    start();
    // Start-up's update check (against a closed port) writes its line late under load.
    main().runUntil([&] { return log().containsFragment("[App] Failed to check for app updates"); }, 10s);
    // A selected view gives the checks in the loop something that a wrongly accepted URL could
    // disturb.
    const ViewConfiguration view = createView("Mine");
    state->setSelectedViewId(view.id);
    const auto session = state->storeManager();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const std::size_t first = log().lines().size();
        AuthCallback::handle(c.url, state);
        // Where no line is expected this is true at once, as 0 >= 0. The 50 ms after it then give
        // an unwanted line time to appear, and in the other rows a surplus one.
        main().runUntil([&] { return linesSince(first).size() >= c.lines.size(); }, 5s);
        main().runFor(50ms);
        EXPECT_EQ(linesSince(first), c.lines);
        EXPECT_EQ(state->currentUser(), std::nullopt);
        EXPECT_EQ(state->storeManager(), session);
        EXPECT_EQ(state->selectedViewId(), view.id);
        EXPECT_FALSE(state->showMergePrompt());
    }
}

}  // namespace
}  // namespace folivar
