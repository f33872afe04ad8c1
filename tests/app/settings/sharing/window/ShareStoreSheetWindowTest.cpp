// The sharing sheet of a synced store, drawn: the main window of a user signed in through a
// real keyring (with-keyring.sh) against the development relay, on Xvfb.
#include "app/AuthCallback.h"
#include "app/MainExecutor.h"
#include "app/MainWindow.h"
#include "app/OnCore.h"
#include "app/support/AppStateFixture.h"
#include "app/support/UiTest.h"
#include "platform/SecretStore.h"
#include "support/DevServer.h"

#include <gtest/gtest.h>
#include <gtkmm/editable.h>
#include <gtkmm/init.h>
#include <gtkmm/window.h>

#include <atomic>

#include <boost/url/parse.hpp>

namespace folivar {
namespace {

using namespace std::chrono_literals;

Gtk::Widget* waitFor(const std::string& text) {
    Gtk::Widget* found = nullptr;
    test::runMainLoopUntil([&] { return (found = test::findOnScreen(text)) != nullptr; }, 30s);
    return found;
}

class SharingWindow : public ::testing::Test, public test::AppStateFixture {
protected:
    test::DevServer server;
};

TEST_F(SharingWindow, TheSheetOfASyncedStoreListsItsOwner) {
    test::initGtk();
    Gtk::init_gtkmm_internals();
    SecretStore::clear("one.qorvel.folivar", AuthManager::keychainAccount);
    const auto ada = server.issueToken("ada@example.com");
    ServerConfiguration servers{boost::urls::url(boost::urls::parse_uri(server.relayURL()).value()),
                                boost::urls::url(boost::urls::parse_uri(server.authURL()).value())};
    auto state = AppState::create(MainExecutor(), main().coreExecutor(),
                                  AppState::Settings{"http://127.0.0.1:9/index.json", servers});
    ASSERT_TRUE(test::runMainLoopUntil([&] { return state->isLoaded(); }, 20s));
    bool signedIn = false;
    auto watcher = state->userDidLogin().connect([&](const AuthUser&) { signedIn = true; });
    // The callback of a sign-in started here (its state issued by the state), so nothing asks.
    AuthCallback::handle("folivar://auth?token=" + ada.token + "&state=" + state->loginStates().issue(), state);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return signedIn; }, 60s));
    watcher.disconnect();

    auto* window = new MainWindow(state);
    window->present();
    state->setShowSettings(true);
    ASSERT_NE(waitFor("settings-page"), nullptr);

    // A store made and synced through the page's own means.
    ASSERT_TRUE(test::activate(*waitFor("New Store")));
    Gtk::Widget* name = waitFor("name-field");
    ASSERT_NE(name, nullptr);
    dynamic_cast<Gtk::Editable*>(name)->set_text("Team");
    ASSERT_TRUE(test::activate(*waitFor("Create")));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return state->stores().size() == 1; }, 20s));
    const std::string storeId = state->stores()[0].id;
    // The sheet starts no sync; the engine is asked to, on the core thread.
    std::atomic<bool> synced = false;
    auto sync = [](std::shared_ptr<BridgeHandler> bridge, std::string storeId, std::atomic<bool>* done) -> Task<void> {
        co_await bridge->getSyncEngine()->syncStore(storeId);
        *done = true;
    };
    asio::co_spawn(main().coreExecutor(), sync(state->bridgeHandler(), storeId, &synced), asio::detached);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return synced.load(); }, 20s));
    auto isSynced = [&] {
        auto status = state->storeSyncStatuses().find(storeId);
        return status != state->storeSyncStatuses().end() && status->second == StoreSyncStatus::synced();
    };
    for (int attempt = 0; attempt < 100 && !isSynced(); ++attempt) {
        state->startTask(state->refreshStores());
        test::runMainLoopFor(200ms);
    }
    ASSERT_TRUE(isSynced());
    Gtk::Widget* row = waitFor("store " + storeId);
    ASSERT_NE(row, nullptr);
    ASSERT_NE(test::findVisibleWidget(*row, "Synced"), nullptr);
    test::saveScreenshot(*window, "SettingsPage-synced-store");

    test::secondaryClick(*row);
    Gtk::Widget* sharing = waitFor("Sharing");
    ASSERT_NE(sharing, nullptr);
    ASSERT_TRUE(test::activate(*sharing));
    ASSERT_NE(waitFor("Sharing: Team"), nullptr);
    Gtk::Widget* sheet = waitFor("share-store-sheet");
    ASSERT_NE(sheet, nullptr);
    // The account section on the page beneath shows the same e-mail: look inside the sheet.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return test::findVisibleWidget(*sheet, "ada@example.com") != nullptr; }, 30s));
    EXPECT_NE(test::findVisibleWidget(*sheet, "(you)"), nullptr);
    EXPECT_NE(test::findVisibleWidget(*sheet, "Owner"), nullptr);
    EXPECT_NE(test::findVisibleWidget(*sheet, "Invite someone"), nullptr);
    EXPECT_NE(test::findVisibleWidget(*sheet, "email-field"), nullptr);
    test::saveScreenshot(*sheet, "ShareStoreSheet-owner");

    ASSERT_TRUE(test::activate(*test::findVisibleWidget(*sheet, "Done")));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return test::findOnScreen("share-store-sheet") == nullptr; }));

    window->destroy();
    delete window;
    test::runMainLoopFor(200ms);
    state.reset();
    // What the core posts back while the session closes still runs before the core goes.
    test::runMainLoopFor(500ms);
}

}  // namespace
}  // namespace folivar
