#pragma once

#include "app/AppState.h"
#include "app/MainExecutor.h"
#include "app/OnCore.h"
#include "app/support/AppStateFixture.h"
#include "app/support/UiTest.h"
#include "platform/SecretStore.h"
#include "support/DevServer.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>

namespace folivar::test {

// The sign-in screens' widgets under Xvfb with a real keyring (with-keyring-display.sh): an
// AppState on the GTK main loop, with its core thread, folders and log capture from
// AppStateFixture, talking to the development relay and auth server.
class AuthUiFixture : public ::testing::Test, public AppStateFixture {
protected:
    void SetUp() override {
        const char* keyring = std::getenv("FOLIVAR_TEST_KEYRING");
        ASSERT_TRUE(keyring != nullptr && std::string(keyring) == "session")
            << "run under tests/app/auth/ui/with-keyring-display.sh";
        initGtk();
        SecretStore::clear("one.qorvel.folivar", AuthManager::keychainAccount);
        ServerConfiguration servers{boost::urls::url(boost::urls::parse_uri(server.relayURL()).value()),
                                    boost::urls::url(boost::urls::parse_uri(server.authURL()).value())};
        // A closed loopback port: the update check fails at once.
        state = AppState::create(MainExecutor(), main().coreExecutor(),
                                 AppState::Settings{"http://127.0.0.1:9/index.json", servers});
        ASSERT_TRUE(runMainLoopUntil([&] { return state->isLoaded(); })) << "the state did not load";
    }

    // Creates a store in the current session, running the main loop until it exists.
    StoreMetadata createStore(const std::string& name) {
        std::optional<StoreMetadata> created;
        state->startTask(createStoreInto(state, name, &created));
        EXPECT_TRUE(runMainLoopUntil([&] { return created.has_value(); })) << "the store was not created";
        return created.value_or(StoreMetadata{});
    }

    // The callback of a browser sign-in started here: the login page's redirect for `email`,
    // carrying back a state this program issued.
    std::string callbackStartedHere(const std::string& email) {
        return server.loginRedirect(email, "folivar://auth", state->loginStates().issue());
    }

    DevServer server;
    std::shared_ptr<AppState> state;

private:
    static Task<void> createStoreInto(std::shared_ptr<AppState> appState, std::string name,
                                      std::optional<StoreMetadata>* into) {
        auto stores = appState->storeManager();
        std::set<std::string> noTags;
        Task<StoreMetadata> creation = stores->createStore(std::move(name), noTags, false);
        *into = co_await onCore(appState->coreExecutor(), std::move(creation));
    }
};

}  // namespace folivar::test
