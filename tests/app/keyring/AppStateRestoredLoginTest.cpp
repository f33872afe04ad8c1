#include "app/support/AppStateFixture.h"
#include "core/auth/TestTokens.h"
#include "core/auth/keyring/KeyringSession.h"
#include "platform/Log.h"
#include "platform/SecretStore.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace folivar {
namespace {

class AppStateRestoredLogin : public test::KeyringTest, public test::AppStateFixture {
protected:
    void TearDown() override { SecretStore::clear("one.qorvel.folivar", AuthManager::keychainAccount); }

    static void storeToken(const std::string& token) {
        SecretStore::store("one.qorvel.folivar", AuthManager::keychainAccount, "Folivar sign-in", token);
    }

    static std::int64_t secondsFromNow(std::int64_t seconds) {
        auto now = std::chrono::system_clock::now().time_since_epoch();
        return std::chrono::duration_cast<std::chrono::seconds>(now).count() + seconds;
    }
};

TEST_F(AppStateRestoredLogin, StoredUnexpiredTokenOpensTheUsersSession) {
    storeToken(test::tokenFor("alice", "alice@example.com", secondsFromNow(3600)));
    auto state = startLoaded();

    ASSERT_TRUE(state->currentUser().has_value());
    EXPECT_EQ(state->currentUser()->id, "alice");
    EXPECT_EQ(state->currentUser()->email, "alice@example.com");
    ASSERT_NE(state->storeManager(), nullptr);
    EXPECT_EQ(state->storeManager()->getDataDirectory(), defaultRoot() / "data" / "users" / "alice");

    std::vector<std::string> expected = {
        "[App] Initializing session for user: alice",
        "[App] Session initialized for user: alice",
        "[App] Restored login for: alice@example.com",
        "[App] Loaded 0 apps",
    };
    EXPECT_EQ(test::linesStartingWith(log(), "[App] ", expected.size()), expected);
    EXPECT_EQ(test::countLinesStartingWith(log(), "[App] Skipping sync"), 0);
    EXPECT_EQ(test::countLinesStartingWith(log(), "[App] No existing login found"), 0);
}

TEST_F(AppStateRestoredLogin, ExpiredOrUnreadableTokenStartsAnonymous) {
    for (const std::string& token : {test::tokenFor("alice", "alice@example.com", secondsFromNow(-10)),
                                    std::string("not-a-token")}) {
        SCOPED_TRACE(token);
        storeToken(token);
        test::LogCapture lines;
        auto state = startLoaded();

        EXPECT_EQ(state->currentUser(), std::nullopt);
        EXPECT_TRUE(lines.contains("[App] Initializing session for user: anonymous"));
        EXPECT_TRUE(lines.contains("[App] No existing login found, using anonymous namespace"));
        EXPECT_TRUE(lines.contains("[App] Skipping sync - not logged in (running in offline mode)"));
        // The token that cannot be used is gone from the keychain.
        EXPECT_EQ(SecretStore::lookup("one.qorvel.folivar", AuthManager::keychainAccount), std::nullopt);
    }
}

// A stored login whose user id the data folder cannot hold (stored before that was checked)
// would leave the program signed in without a session at every start: whatever the id's fault,
// it is dropped, said once, and the program starts anonymous with a working session.
TEST_F(AppStateRestoredLogin, AStoredLoginWhoseIdCannotNameAFolderIsDroppedWithOneLine) {
    struct Case {
        const char* name;
        std::string subject;
        std::optional<std::string> instance;
    };
    const Case cases[] = {
        {"a path out of the users' folder", "../x", std::nullopt},
        {"a path inside it", "dir/sub", std::nullopt},
        {"longer than a file name", std::string(256, 'a'), std::nullopt},
        {"too deep below a long data folder", std::string(240, 'b'), std::string(200, 'i')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv instance("FOLIVAR_INSTANCE", c.instance);
        const std::string service = "one.qorvel.folivar" + (c.instance ? "-" + *c.instance : std::string());
        SecretStore::store(service, AuthManager::keychainAccount, "Folivar sign-in",
                           test::tokenFor(c.subject, "x@example.com", secondsFromNow(3600)));
        test::LogCapture lines;
        auto state = startLoaded();

        EXPECT_EQ(state->currentUser(), std::nullopt);
        EXPECT_EQ(test::countLinesStartingWith(
                      lines, "[App] Dropped the stored login: its user id cannot name a data folder here"),
                  1);
        EXPECT_TRUE(lines.contains("[App] Initializing session for user: anonymous"));
        EXPECT_FALSE(lines.containsFragment("Failed to open store registry"));
        EXPECT_NE(state->storeManager(), nullptr);
        EXPECT_EQ(SecretStore::lookup(service, AuthManager::keychainAccount), std::nullopt);
        for (const std::string& line : lines.lines()) EXPECT_EQ(line.find(c.subject), std::string::npos) << line;
        SecretStore::clear(service, AuthManager::keychainAccount);
    }
}

// The keychain read starts as the state is made, beside the window's set-up, not when the main
// loop first runs the start-up task: a token removed after that read, before the main loop has
// run at all, is still the login start-up restores.
TEST_F(AppStateRestoredLogin, StoredLoginIsReadAsTheStateIsMade) {
    storeToken(test::tokenFor("alice", "alice@example.com", secondsFromNow(3600)));
    AppState::Settings settings;
    settings.registryURL = "http://127.0.0.1:9/index.json";
    auto state = AppState::create(main().executor(), main().coreExecutor(), settings);
    // The core runs its work in order: once this has run, whatever create() queued before has too.
    std::promise<void> coreReached;
    asio::post(main().coreExecutor(), [&coreReached] { coreReached.set_value(); });
    ASSERT_EQ(coreReached.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    SecretStore::clear("one.qorvel.folivar", AuthManager::keychainAccount);

    ASSERT_TRUE(main().runUntil([&] { return state->isLoaded(); }));
    ASSERT_TRUE(state->currentUser().has_value());
    EXPECT_EQ(state->currentUser()->id, "alice");
    std::vector<std::string> expected = {
        "[App] Initializing session for user: alice",
        "[App] Session initialized for user: alice",
        "[App] Restored login for: alice@example.com",
    };
    EXPECT_EQ(test::linesStartingWith(log(), "[App] ", expected.size()), expected);
}

// A restored login reaches isLoaded before anything talks to the relay, even one that cannot be
// reached.
TEST_F(AppStateRestoredLogin, LoadedBeforeAnyRelayConnection) {
    storeToken(test::tokenFor("alice", "alice@example.com", secondsFromNow(3600)));
    AppState::Settings settings;
    settings.serverConfig = ServerConfiguration{boost::urls::url("ws://127.0.0.1:9"), boost::urls::url("http://127.0.0.1:9")};
    auto state = AppState::create(main().executor(), main().coreExecutor(), settings);
    state->isLoadedChanged().connect([] { folivar::log("Test", "isLoaded"); });
    ASSERT_TRUE(main().runUntil([&] { return state->isLoaded(); }, std::chrono::seconds(5)));
    main().runFor(std::chrono::milliseconds(300));

    auto lines = log().lines();
    auto loaded = std::find(lines.begin(), lines.end(), "[Test] isLoaded");
    ASSERT_NE(loaded, lines.end());
    for (auto line = lines.begin(); line != loaded; ++line) {
        EXPECT_FALSE(line->starts_with("[SyncEngine]")) << *line;
        EXPECT_FALSE(line->starts_with("[AppRegistry]")) << *line;
        EXPECT_EQ(line->find("sync relay"), std::string::npos) << *line;
    }
}

}  // namespace
}  // namespace folivar
