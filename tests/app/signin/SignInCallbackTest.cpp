// Who decides which account the program is in: sign-in callbacks against a real keyring (run
// under with-keyring.sh) and the development relay and auth server. A callback that carries the
// state of a sign-in started here signs in; any other one, or one that would replace the signed-in
// user by another, changes nothing (token, session, stores) until the user confirms, and a
// confirmation signs in only the account it named. A newer callback takes the place of one
// waiting for the merge decision, visibly; the keyring holds the token of the session shown after
// every step; a token whose subject cannot name a folder is refused and not stored.
#include "app/AuthCallback.h"
#include "app/auth/MergeDataPromptModel.h"
#include "app/support/RelayDevice.h"
#include "core/auth/AuthError.h"
#include "core/auth/TestTokens.h"
#include "core/storage/UserDataDirectory.h"
#include "support/DevServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace folivar {
namespace {

using namespace std::chrono_literals;

class Device : public test::RelayDevice {
public:
    explicit Device(const ServerConfiguration& servers, LoginStates::Clock clock = {})
        : RelayDevice(servers, std::move(clock)) {
        state->signInToConfirmChanged().connect([this] { questions += state->signInToConfirm() ? 1 : 0; });
    }

    std::optional<std::string> storedToken() {
        auto auth = state->authManager();
        return onCore(auth->currentToken());
    }

    std::filesystem::path sessionFolder() const { return state->storeManager()->getDataDirectory(); }
    std::filesystem::path folderOf(const std::string& userId) const {
        return UserDataDirectory::getDataDirectory(userId, state->rootDirectory());
    }

    std::vector<std::string> listedStoreIds() const {
        std::vector<std::string> ids;
        for (const StoreMetadata& store : state->stores()) ids.push_back(store.id);
        return ids;
    }

    int questions = 0;
};

class SignInCallback : public ::testing::Test {
protected:
    test::DevServer server;
};

TEST_F(SignInCallback, ALinkNotStartedHereChangesNothingUntilConfirmedAndCancelKeepsEverything) {
    Device device(Device::serversOf(server));
    device.signIn(server, "ada@example.com");
    const test::DevServer::Token ada = server.issueToken("ada@example.com");
    ASSERT_EQ(device.state->currentUser()->id, ada.userId);
    EXPECT_EQ(device.questions, 0) << "the sign-in started here asked nothing";
    const std::string notes =
        std::string(device.call("stores.create", {{"name", "Notes"}}).as_object().at("id").as_string());
    device.main().run(device.state->refreshStores());
    const std::optional<std::string> adasToken = device.storedToken();
    ASSERT_TRUE(adasToken.has_value());
    const auto session = device.state->storeManager();

    // Mallory's link, opened by anyone: nothing is stored or switched while it waits.
    const test::DevServer::Token mallory = server.issueToken("mallory@example.com");
    AuthCallback::handle("folivar://auth?token=" + mallory.token, device.state);
    ASSERT_TRUE(device.waitForQuestion());
    EXPECT_EQ(device.state->signInToConfirm()->email, "mallory@example.com");
    auto unchanged = [&] {
        EXPECT_EQ(device.storedToken(), adasToken);
        EXPECT_EQ(device.state->currentUser()->id, ada.userId);
        EXPECT_EQ(device.state->storeManager(), session);
        EXPECT_EQ(device.listedStoreIds(), std::vector<std::string>{notes});
        EXPECT_FALSE(std::filesystem::exists(device.folderOf(mallory.userId)));
    };
    unchanged();

    device.state->cancelSignIn();
    device.main().runFor(200ms);
    EXPECT_EQ(device.state->signInToConfirm(), std::nullopt);
    unchanged();

    // Confirmed, the same link signs in as mallory.
    AuthCallback::handle("folivar://auth?token=" + mallory.token, device.state);
    ASSERT_TRUE(device.waitForQuestion());
    device.main().run(device.state->confirmSignIn(device.state->signInToConfirmNumber()));
    EXPECT_EQ(device.state->currentUser()->id, mallory.userId);
    EXPECT_EQ(device.sessionFolder(), device.folderOf(mallory.userId));
    EXPECT_EQ(device.storedToken(), mallory.token);
    EXPECT_TRUE(device.listedStoreIds().empty()) << "none of ada's stores is listed";
    for (const std::string& line : device.log().lines()) EXPECT_EQ(line.find(mallory.token), std::string::npos);
}

TEST_F(SignInCallback, AStateIsGoodForOneCallbackWithinTenMinutesAndNeverForAnotherAccount) {
    auto now = std::chrono::steady_clock::now();
    Device device(Device::serversOf(server), [&] { return now; });

    // The login page's round trip: the state comes back and no question is asked.
    const std::string callback = device.browserCallback(server, "ada@example.com");
    ASSERT_NE(callback.find("&state="), std::string::npos) << callback;
    device.openCallback(callback);
    EXPECT_EQ(device.questions, 0);
    EXPECT_TRUE(device.log().contains("[App] Logged in as: ada@example.com"));

    // The same callback a second time: its state is used up.
    AuthCallback::handle(callback, device.state);
    EXPECT_TRUE(device.waitForQuestion()) << "a used state asks";
    device.state->cancelSignIn();

    // A state older than ten minutes.
    const std::string late = device.browserCallback(server, "ada@example.com");
    now += 11min;
    AuthCallback::handle(late, device.state);
    EXPECT_TRUE(device.waitForQuestion()) << "a stale state asks";
    device.state->cancelSignIn();

    // Another account replaces the signed-in user: asked even with a fresh state of this program.
    AuthCallback::handle(device.browserCallback(server, "bob@example.com"), device.state);
    ASSERT_TRUE(device.waitForQuestion()) << "a switch to another account asks";
    EXPECT_EQ(device.state->signInToConfirm()->email, "bob@example.com");
    EXPECT_EQ(device.state->currentUser()->email, "ada@example.com");
    device.main().run(device.state->confirmSignIn(device.state->signInToConfirmNumber()));
    EXPECT_EQ(device.state->currentUser()->email, "bob@example.com");
    EXPECT_EQ(device.questions, 3);
}

// A newer sign-in takes the waiting merge decision's place. The prompt made for ada keeps naming
// ada and its answers act for nobody: the keyring, the session and the account shown stay
// anonymous until a prompt made for bob answers.
TEST_F(SignInCallback, ANewerCallbackTakesTheWaitingMergeDecisionsPlaceAndTheOldPromptAnswersForNobody) {
    Device device(Device::serversOf(server));
    const std::string notes =
        std::string(device.call("stores.create", {{"name", "Notes"}}).as_object().at("id").as_string());
    const auto anonymousSession = device.state->storeManager();

    device.signIn(server, "ada@example.com");
    ASSERT_TRUE(device.state->showMergePrompt());
    MergeDataPromptModel adasPrompt(device.state);
    device.signIn(server, "bob@example.com");
    EXPECT_EQ(adasPrompt.signedInAs(), "Signed in as ada@example.com");

    const test::DevServer::Token ada = server.issueToken("ada@example.com");
    const test::DevServer::Token bob = server.issueToken("bob@example.com");
    device.main().run(adasPrompt.mergeMyData());
    device.main().run(adasPrompt.startFresh());
    EXPECT_EQ(device.state->currentUser(), std::nullopt);
    EXPECT_EQ(device.storedToken(), std::nullopt);
    EXPECT_EQ(device.state->storeManager(), anonymousSession);
    ASSERT_TRUE(device.state->pendingLoginUser().has_value());
    EXPECT_EQ(device.state->pendingLoginUser()->id, bob.userId);

    MergeDataPromptModel bobsPrompt(device.state);
    EXPECT_EQ(bobsPrompt.signedInAs(), "Signed in as bob@example.com");
    const int before = device.logins;
    device.main().run(bobsPrompt.mergeMyData());
    ASSERT_TRUE(device.main().runUntil([&] { return device.logins > before; }, 60s));
    EXPECT_EQ(device.state->currentUser()->id, bob.userId);
    ASSERT_TRUE(device.storedToken().has_value());
    EXPECT_EQ(AuthManager::decodeToken(*device.storedToken()).id, bob.userId);
    EXPECT_TRUE(std::filesystem::exists(device.folderOf(bob.userId) / "stores" / notes));
    EXPECT_FALSE(std::filesystem::exists(device.folderOf(ada.userId) / "stores" / notes));
}

// The answer given to the question about bob goes to bob's sign-in or nowhere: mallory's link,
// arriving while the question names bob, is never signed in by it.
TEST_F(SignInCallback, AConfirmationSignsInOnlyTheAccountItNamed) {
    Device device(Device::serversOf(server));
    const test::DevServer::Token bob = server.issueToken("bob@example.com");
    const test::DevServer::Token mallory = server.issueToken("mallory@example.com");
    AuthCallback::handle("folivar://auth?token=" + bob.token, device.state);
    ASSERT_TRUE(device.waitForQuestion());
    const std::uint64_t shown = device.state->signInToConfirmNumber();
    AuthCallback::handle("folivar://auth?token=" + mallory.token, device.state);
    ASSERT_TRUE(device.main().runUntil([&] { return device.state->signInToConfirm()->id == mallory.userId; }));

    device.main().run(device.state->confirmSignIn(shown));

    EXPECT_EQ(device.state->currentUser(), std::nullopt);
    EXPECT_EQ(device.storedToken(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(device.folderOf(mallory.userId)));
    ASSERT_TRUE(device.state->signInToConfirm().has_value()) << "mallory's question still waits for its own answer";
    EXPECT_EQ(device.state->signInToConfirm()->id, mallory.userId);

    device.main().run(device.state->confirmSignIn(device.state->signInToConfirmNumber()));
    EXPECT_EQ(device.state->currentUser()->id, mallory.userId);
    EXPECT_EQ(device.storedToken(), mallory.token);
}

// After every step of a confirm, merge and sign-out sequence the keyring holds the token of the
// account whose session is open and shown, and nothing while none is.
TEST_F(SignInCallback, KeyringSessionAndShownAccountAgreeAfterEveryStep) {
    Device device(Device::serversOf(server));
    device.call("stores.create", {{"name", "Notes"}});
    const test::DevServer::Token ada = server.issueToken("ada@example.com");
    const test::DevServer::Token bob = server.issueToken("bob@example.com");
    auto agree = [&](const char* step, const std::optional<std::string>& userId) {
        SCOPED_TRACE(step);
        const std::optional<std::string> token = device.storedToken();
        const std::optional<std::string> tokenUser =
            token ? std::optional(AuthManager::decodeToken(*token).id) : std::nullopt;
        const std::optional<std::string> shownUser =
            device.state->currentUser() ? std::optional(device.state->currentUser()->id) : std::nullopt;
        EXPECT_EQ(tokenUser, userId);
        EXPECT_EQ(shownUser, userId);
        EXPECT_EQ(device.state->storeManager()->getDataDirectory(),
                  UserDataDirectory::getDataDirectory(userId, device.state->rootDirectory()));
    };

    // A sign-in started here that meets the merge prompt, checked before and after the answer.
    auto signInThroughMergePrompt = [&](const std::string& email, const std::string& userId, bool merge) {
        SCOPED_TRACE(email);
        const int before = device.logins;
        device.signIn(server, email);
        ASSERT_TRUE(device.state->showMergePrompt());
        agree("waits for the merge decision", std::nullopt);
        device.main().run(device.state->answerMergePrompt(*device.state->pendingLoginUser(), merge));
        ASSERT_TRUE(device.main().runUntil([&] { return device.logins > before; }, 60s));
        agree("answered", userId);
    };

    signInThroughMergePrompt("ada@example.com", ada.userId, false);

    AuthCallback::handle("folivar://auth?token=" + bob.token, device.state);
    ASSERT_TRUE(device.waitForQuestion());
    agree("bob's link asks", ada.userId);

    device.main().run(device.state->confirmSignIn(device.state->signInToConfirmNumber()));
    ASSERT_TRUE(device.state->showMergePrompt()) << "bob has no namespace here and the anonymous one holds a store";
    agree("bob confirmed, waits for the merge decision", ada.userId);

    device.main().run(device.state->logout());
    agree("signed out", std::nullopt);
    EXPECT_FALSE(device.state->showMergePrompt());
    EXPECT_EQ(device.state->pendingLoginUser(), std::nullopt);

    device.main().run(device.state->answerMergePrompt(AuthManager::decodeToken(bob.token), true));
    agree("the old prompt answered after sign-out", std::nullopt);

    signInThroughMergePrompt("bob@example.com", bob.userId, true);
}

TEST_F(SignInCallback, ATokenWhoseSubjectCannotNameAFolderIsRefusedAndNotStored) {
    Device device(Device::serversOf(server));
    for (const std::string& subject : {std::string("../x"), std::string(256, 'a')}) {
        SCOPED_TRACE(subject);
        const std::size_t first = device.log().lines().size();
        const std::string token = test::tokenFor(subject, "x@example.com", 4'000'000'000);
        AuthCallback::handle("folivar://auth?token=" + token + "&state=" + device.state->loginStates().issue(),
                             device.state);
        auto refused = [&] {
            const auto lines = device.log().lines();
            return std::find(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end(),
                             "[App] Login failed: " + AuthError::invalidToken().diagnostic()) != lines.end();
        };
        EXPECT_TRUE(device.main().runUntil(refused));
        device.main().runFor(200ms);
        EXPECT_EQ(device.questions, 0);
        EXPECT_EQ(device.storedToken(), std::nullopt);
        EXPECT_EQ(device.state->currentUser(), std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(device.state->rootDirectory() / "data" / "x"));
        std::error_code error;
        EXPECT_TRUE(std::filesystem::is_empty(device.state->rootDirectory() / "data" / "users", error) || error);
    }
}

// A state lasts no longer than the session it was issued in: a sign-in (here through another
// attempt) ends it, and so does a sign-out; its callback then asks.
TEST_F(SignInCallback, AStateIssuedBeforeASignInOrASignOutAsks) {
    struct Case {
        const char* name;
        bool signOut;
    };
    for (const Case& c : {Case{"after a sign-in", false}, Case{"after a sign-in and a sign-out", true}}) {
        SCOPED_TRACE(c.name);
        Device device(Device::serversOf(server));
        const std::string early = device.browserCallback(server, "ada@example.com");
        device.signIn(server, "ada@example.com");
        ASSERT_EQ(device.state->currentUser()->email, "ada@example.com");
        if (c.signOut) device.main().run(device.state->logout());
        const std::optional<std::string> tokenBefore = device.storedToken();
        const auto sessionBefore = device.state->storeManager();

        AuthCallback::handle(early, device.state);

        ASSERT_TRUE(device.waitForQuestion()) << "the early state was still good";
        EXPECT_EQ(device.state->signInToConfirm()->email, "ada@example.com");
        EXPECT_EQ(device.storedToken(), tokenBefore);
        EXPECT_EQ(device.state->storeManager(), sessionBefore);
        EXPECT_EQ(device.state->currentUser().has_value(), !c.signOut);
    }
}

// A second link for the account the question names, with another token: asked about afresh,
// and each answer stores the token of the question it answers or nothing.
TEST_F(SignInCallback, ASecondLinkForTheShownAccountIsAskedAboutAfreshAndOnlyItsOwnTokenIsStored) {
    Device device(Device::serversOf(server));
    constexpr std::int64_t expiry = 4'000'000'000;
    const std::string first = test::tokenFor(test::claims("bob", "bob@example.com", expiry, 1'700'000'000));
    const std::string second = test::tokenFor(test::claims("bob", "bob@example.com", expiry, 1'700'000'001));
    ASSERT_EQ(AuthManager::decodeToken(first), AuthManager::decodeToken(second)) << "the same account, as shown";

    AuthCallback::handle("folivar://auth?token=" + first, device.state);
    ASSERT_TRUE(device.waitForQuestion());
    const std::uint64_t firstQuestion = device.state->signInToConfirmNumber();
    AuthCallback::handle("folivar://auth?token=" + second, device.state);
    ASSERT_TRUE(device.main().runUntil([&] { return device.questions == 2; })) << "the second link was not asked about";
    EXPECT_NE(device.state->signInToConfirmNumber(), firstQuestion);

    device.main().run(device.state->confirmSignIn(firstQuestion));
    EXPECT_EQ(device.state->currentUser(), std::nullopt);
    EXPECT_EQ(device.storedToken(), std::nullopt);
    ASSERT_TRUE(device.state->signInToConfirm().has_value());

    device.main().run(device.state->confirmSignIn(device.state->signInToConfirmNumber()));
    ASSERT_TRUE(device.state->currentUser().has_value());
    EXPECT_EQ(device.state->currentUser()->id, "bob");
    EXPECT_EQ(device.storedToken(), second);
}

}  // namespace
}  // namespace folivar
