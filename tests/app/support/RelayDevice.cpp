/*
 * Drives an AppState from the test thread: the helpers that wait start some work, then run the
 * inherited main actor until an answer or a time limit. Completed sign-ins are recognised by a
 * counter that a signal handler connected in the constructor raises, so a helper compares it with
 * a copy taken beforehand. Both sign-in routes end in AuthCallback::handle and differ in whether a
 * confirmation is expected. Bridge and store work is sent to the core executor through onCore, and
 * its result is collected by running the main actor.
 */
#include "app/support/RelayDevice.h"

#include "app/AuthCallback.h"
#include "app/auth/LoginPage.h"
#include "core/auth/AuthManager.h"
#include "platform/SecretStore.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include <cstdlib>

namespace folivar::test {

RelayDevice::RelayDevice(const ServerConfiguration& servers, LoginStates::Clock loginStateClock) {
    const char* keyring = std::getenv("FOLIVAR_TEST_KEYRING");
    if (keyring == nullptr || std::string(keyring) != "session") {
        // ADD_FAILURE records the failure without leaving the constructor, so the device is still
        // built and the test goes on.
        ADD_FAILURE() << "run under tests/core/auth/with-keyring.sh: sign-in needs a Secret Service";
    }
    // The stored account must be cleared before startLoaded, or a token left there could be picked
    // up as the state loads.
    SecretStore::clear("one.qorvel.folivar", AuthManager::keychainAccount);
    state = startLoaded(AppState::Settings{"", servers});
    if (loginStateClock) state->loginStates() = LoginStates(std::move(loginStateClock));
    state->userDidLogin().connect([this](const AuthUser&) { ++logins; });
    state->userDidLogout().connect([this] { ++logouts; });
}

// The state goes before the fixture's main actor and folders.
RelayDevice::~RelayDevice() { state.reset(); }

ServerConfiguration RelayDevice::serversOf(const DevServer& server) {
    return serversAt(server.relayURL(), server.authURL());
}

ServerConfiguration RelayDevice::serversAt(const std::string& relay, const std::string& auth) {
    // parse_uri returns a view into its argument; building a url from it copies the text, so the
    // configuration does not depend on the strings passed in. value() throws on text that is not a
    // URI with a scheme.
    return ServerConfiguration{boost::urls::url(boost::urls::parse_uri(relay).value()),
                               boost::urls::url(boost::urls::parse_uri(auth).value())};
}

void RelayDevice::openCallback(const std::string& url) {
    const int before = logins;
    AuthCallback::handle(url, state);
    // Either outcome ends this wait: a finished sign-in, or a question. Only the question needs
    // the confirmation below, after which the count must still rise, with a fresh 60 seconds.
    main().runUntil([&] { return logins > before || state->signInToConfirm().has_value(); }, std::chrono::seconds(60));
    if (state->signInToConfirm()) main().run(state->confirmSignIn(state->signInToConfirmNumber()));
    EXPECT_TRUE(main().runUntil([&] { return logins > before; }, std::chrono::seconds(60)))
        << "the sign-in did not complete";
}

std::string RelayDevice::browserCallback(const DevServer& server, const std::string& email) {
    std::string opened;
    main().run(openLoginPage(state, "Test", [&](const std::string& uri) { opened = uri; }));
    // This is a view into `opened`, which must stay alive and unchanged while the parameters are
    // read. params() decodes percent escapes, so the callback comes out as a plain URL.
    const auto loginURL = boost::urls::parse_uri(opened).value();
    std::string callback;
    std::string loginState;
    for (const auto& item : loginURL.params()) {
        if (item.key == "callback") callback = item.value;
        if (item.key == LoginStates::queryItem) loginState = item.value;
    }
    EXPECT_FALSE(loginState.empty()) << opened;
    return server.loginRedirect(email, callback, loginState);
}

void RelayDevice::signIn(const DevServer& server, const std::string& email) {
    const int before = logins;
    // A merge prompt may already be up from an earlier sign-in, so only a pending user different
    // from this one counts as a new answer.
    const std::optional<AuthUser> waitingBefore = state->pendingLoginUser();
    AuthCallback::handle(browserCallback(server, email), state);
    auto answered = [&] {
        const bool newlyWaiting = state->showMergePrompt() && state->pendingLoginUser() != waitingBefore;
        return logins > before || state->signInToConfirm().has_value() || newlyWaiting;
    };
    EXPECT_TRUE(main().runUntil(answered, std::chrono::seconds(60)));
    EXPECT_EQ(state->signInToConfirm(), std::nullopt) << "a sign-in started here asked";
}

bool RelayDevice::waitForQuestion() {
    return main().runUntil([&] { return state->signInToConfirm().has_value(); }, std::chrono::seconds(30));
}

boost::json::value RelayDevice::call(const std::string& type, boost::json::object payload) {
    auto bridge = state->bridgeHandler();
    return main().run(
        folivar::onCore(main().coreExecutor(), bridge->handle(type, boost::json::value(std::move(payload)), std::nullopt)));
}

std::shared_ptr<SyncEngine> RelayDevice::syncEngine() {
    auto bridge = state->bridgeHandler();
    auto currentEngine = [bridge] { return bridge->getSyncEngine(); };
    return main().run(folivar::onCore(main().coreExecutor(), currentEngine));
}

// The condition is tested after each refresh and before the deadline, so even a limit of zero
// gives one refresh and one test. A slow refresh can overrun the limit, since the clock is read
// only between rounds.
bool RelayDevice::refreshUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        main().run(state->refreshStores());
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        main().runFor(std::chrono::milliseconds(100));
    }
}

std::optional<std::string> RelayDevice::valueText(const std::string& storeId, const std::string& key) {
    // The lambda captures nothing and takes its arguments by value, so the coroutine's frame owns
    // them across each co_await instead of relying on the lambda object or the caller's
    // references.
    auto read = [](std::shared_ptr<StoreManager> stores, std::string storeId,
                   std::string key) -> Task<std::optional<std::string>> {
        std::shared_ptr<Store> store = co_await stores->getStore(storeId);
        if (!store) co_return std::nullopt;
        std::optional<JSONValue> value = co_await store->get(key);
        if (!value) co_return std::nullopt;
        co_return boost::json::serialize(value->asAny());
    };
    return main().run(folivar::onCore(main().coreExecutor(), read(state->storeManager(), storeId, key)));
}

}  // namespace folivar::test
