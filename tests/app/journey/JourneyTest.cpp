// The whole journey of one user with two running instances of the program, the development
// relay and auth server, under Xvfb with a private session bus and keyring. Each instance is
// driven through its windows (widgets found by their text, pages running scripts in their web
// view) and signed in the way a user does it: "Sign In" in the sidebar opens the login page in
// the instance's browser (browser.js), whose folivar://auth callback, the sign-in's one-time
// state included, starts the folivar program again. A PNG of each step goes to
// screenshots/journey/.
#include "JourneyInstance.h"
#include "support/DevServer.h"
#include "support/TempDir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <memory>
#include <string>
#include <vector>

namespace folivar {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const std::string email = "ada@example.com";
const std::string bannerSignIn = "Sign In";

std::vector<std::string> textsOf(const json::value& value) { return json::value_to<std::vector<std::string>>(value); }

class Journey : public ::testing::Test {
protected:
    // The loopback ports FOLIVAR_ENV=local names; the registry holds the journey's notes app.
    test::DevServer server_{"--relay-port 7070 --auth-port 3001 --registry " FOLIVAR_JOURNEY_REGISTRY};
    test::TempDir home_;

    // A first start in empty folders: no apps, no views, nobody signed in.
    std::unique_ptr<test::JourneyInstance> start(const std::string& instance) {
        auto program = std::make_unique<test::JourneyInstance>(instance, home_.path(), email);
        EXPECT_TRUE(program->waitForLog("[App] Skipping sync - not logged in (running in offline mode)"))
            << program->log();
        program->waitFor("Welcome to Folivar");
        return program;
    }

    // Settings, then the app browser's "Install" on the registry's row.
    static void installFromRegistry(test::JourneyInstance& program) {
        program.click("settings-row");
        program.waitFor("install-journey-notes", 20s);
        program.click("install-journey-notes");
        program.waitFor("installed-row-journey-notes", 30s);
    }

    // The settings page's "New Store" sheet.
    static void createStore(test::JourneyInstance& program, const std::string& name) {
        program.click("New Store");
        program.waitFor("new-store-sheet");
        program.setText("name-field", name);
        program.click("Create");
        program.waitGone("new-store-sheet");
        program.waitFor(name, 15s, "stores-section");
    }

    // The sidebar's "+" and the new-view sheet: the app, every store ("*"), and `writeStore` to
    // write to, picked once the sheet offers it (a store from the relay comes with its name later).
    static void createView(test::JourneyInstance& program, const std::string& name, const std::string& writeStore) {
        program.click("Create new view");
        program.waitFor("new-view-sheet");
        program.setText("Name", name);
        program.choose("app-picker", "Journey Notes");
        auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            try {
                program.choose("write-store-picker", writeStore);
                break;
            } catch (const std::runtime_error&) {
                if (std::chrono::steady_clock::now() > deadline) throw;
                std::this_thread::sleep_for(100ms);
            }
        }
        program.click("Create");
        program.waitGone("new-view-sheet");
        program.waitFor(name, 15s, "view-list");
    }

    // The sidebar's "Sign In": the instance's browser takes the login page, and its callback
    // comes back with the sign-in's one-time state, so no question is asked.
    static void signIn(test::JourneyInstance& program) {
        program.click(bannerSignIn, "login-banner");
        ASSERT_TRUE(program.waitForLog("[App] Logged in as: " + email, 30s)) << program.log();
        EXPECT_EQ(program.log().find("waits for confirmation"), std::string::npos);
    }

    // The settings page shown afresh (it reloads the store list each time it comes into view),
    // until the store's row shows `badge`.
    static void expectBadge(test::JourneyInstance& program, const std::string& storeId, const std::string& view,
                            const std::string& badge) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        std::vector<std::string> shown;
        while (std::chrono::steady_clock::now() < deadline) {
            program.click(view, "view-list");
            program.waitGone("settings-page");
            program.click("settings-row");
            program.waitFor("store " + storeId);
            try {
                program.waitFor(badge, 1s, "store " + storeId);
                return;
            } catch (const std::runtime_error&) {
                shown = program.texts("store " + storeId);
            }
        }
        ADD_FAILURE() << "the row of " << storeId << " shows " << json::serialize(json::value_from(shown))
                      << ", not " << badge;
    }

    // Waits until the page's list holds exactly `expected` (in any order).
    static void expectPageTexts(test::JourneyInstance& program, std::vector<std::string> expected) {
        std::sort(expected.begin(), expected.end());
        auto deadline = std::chrono::steady_clock::now() + 20s;
        std::vector<std::string> shown;
        while (std::chrono::steady_clock::now() < deadline) {
            shown = textsOf(program.page("return journey.texts();"));
            if (shown == expected) return;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(shown, expected) << "instance " << program.instance();
    }
};

TEST_F(Journey, TwoInstancesOfOneUserShareTheirDataLive) {
    // 1. Two instances in empty folders, both anonymous.
    auto first = start("1");
    auto second = start("2");
    first->screenshot("01-first-instance-started");
    second->screenshot("01-second-instance-started");

    // 2. The first installs the app from the registry, makes a store and a view on it, and
    // writes notes through the page, still anonymous.
    installFromRegistry(*first);
    first->screenshot("02-app-installed");
    createStore(*first, "Journey");
    createView(*first, "Notes", "Journey");
    const std::string storeId = json::value_to<std::string>(first->openJourneyPage());
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"milk", "Buy milk"}, {"call", "Call Grace"}, {"plan", "Plan the trip"}}) {
        first->page("return await journey.write('" + name + "', '" + text + "');");
    }
    expectPageTexts(*first, {"Buy milk", "Call Grace", "Plan the trip"});
    first->screenshot("02-anonymous-notes");

    // 3. Signing in with anonymous data asks what to do with it; the user merges. The user's
    // namespace has the store (views stay with the anonymous namespace), so a view is made again.
    signIn(*first);
    ASSERT_TRUE(first->waitForLog("[App] First login for user " + email +
                                  ", anonymous has data - showing merge prompt"))
        << first->log();
    first->waitFor("merge-prompt");
    first->screenshot("03-merge-prompt");
    first->click("Merge My Data");
    first->waitGone("merge-prompt");
    ASSERT_TRUE(first->waitForLog("[App] Merged anonymous data to user ")) << first->log();
    ASSERT_TRUE(first->waitForLog("[App] Connected to sync relay")) << first->log();
    first->waitGone("Notes", 15s, "view-list");
    createView(*first, "Notes", "Journey");
    EXPECT_EQ(json::value_to<std::string>(first->openJourneyPage()), storeId);
    expectPageTexts(*first, {"Buy milk", "Call Grace", "Plan the trip"});
    first->screenshot("03-first-signed-in");

    // 4. The second instance signs in as the same user: nothing anonymous, so no prompt. It
    // installs the app and makes a view on every store: the merged notes are there.
    signIn(*second);
    ASSERT_TRUE(second->waitForLog("[App] Set auth credentials for sync (user: " + email + ")")) << second->log();
    EXPECT_EQ(second->log().find("showing merge prompt"), std::string::npos);
    ASSERT_TRUE(second->waitForLog("[App] Created local store for remote: " + storeId)) << second->log();
    installFromRegistry(*second);
    createView(*second, "Shared", "Journey");
    EXPECT_EQ(json::value_to<std::string>(second->openJourneyPage()), storeId);
    expectPageTexts(*second, {"Buy milk", "Call Grace", "Plan the trip"});
    // Each instance's view reaches the other's sidebar.
    second->waitFor("Notes", 20s, "view-list");
    first->waitFor("Shared", 20s, "view-list");
    second->screenshot("04-second-signed-in");

    // 5. Live, both ways, deletions too: the pages are the same documents they were (no reload).
    // A mark left in each page lives only as long as that page; `performance.timeOrigin` would
    // not do, WebKit derives it from the wall clock each time it is read.
    first->page("window.journeyMark = 'first page'; return true;");
    second->page("window.journeyMark = 'second page'; return true;");
    first->page("return await journey.write('book', 'Book the train');");
    expectPageTexts(*second, {"Book the train", "Buy milk", "Call Grace", "Plan the trip"});
    second->page("return await journey.write('pack', 'Pack the bags');");
    expectPageTexts(*first, {"Book the train", "Buy milk", "Call Grace", "Pack the bags", "Plan the trip"});
    first->page("return await journey.remove('call');");
    expectPageTexts(*second, {"Book the train", "Buy milk", "Pack the bags", "Plan the trip"});
    EXPECT_EQ(first->page("return window.journeyMark ?? null;"), json::value("first page"));
    EXPECT_EQ(second->page("return window.journeyMark ?? null;"), json::value("second page"));
    first->screenshot("05-live-first");
    second->screenshot("05-live-second");

    // 6. A relay that holds the connection but answers nothing leaves a write pending; once it
    // answers, the write reaches the other instance and the store is synced again. A stopped
    // relay is no connection at all: the store is offline, and a write made meanwhile arrives
    // once the relay is back.
    server_.suspend();
    first->page("return await journey.write('late', 'Written while the relay hangs');");
    expectBadge(*first, storeId, "Notes", "1 pending");
    first->screenshot("06-relay-hangs-pending");
    server_.resume();
    expectPageTexts(*second, {"Book the train", "Buy milk", "Pack the bags", "Plan the trip",
                              "Written while the relay hangs"});
    expectBadge(*first, storeId, "Notes", "Synced");
    first->screenshot("06-relay-answers-synced");

    server_.stop();
    expectBadge(*first, storeId, "Notes", "Offline");
    first->click("Notes", "view-list");
    first->openJourneyPage();
    first->page("return await journey.write('down', 'Written while the relay is down');");
    first->screenshot("06-relay-down");
    server_.start();
    expectPageTexts(*second, {"Book the train", "Buy milk", "Pack the bags", "Plan the trip",
                              "Written while the relay hangs", "Written while the relay is down"});
    expectBadge(*first, storeId, "Notes", "Synced");
    second->screenshot("06-relay-back");

    // 7. The second instance signs out in its account section: the anonymous namespace is shown,
    // with the sign-in banner and none of the user's views.
    second->click("settings-row");
    second->click("Sign Out", "account-section");
    second->waitFor("Not signed in", 15s, "account-section");
    second->waitFor("login-banner");
    second->waitGone("Shared", 15s, "view-list");
    second->waitGone("Notes", 15s, "view-list");
    EXPECT_TRUE(second->texts("view-list").empty());
    second->screenshot("07-second-signed-out");

    // Both instances end cleanly when their windows close.
    for (auto* program : {first.get(), second.get()}) {
        program->call({{"op", "close"}});
        EXPECT_EQ(program->waitForExit(20s), 0) << program->log();
    }
}

}  // namespace
}  // namespace folivar
