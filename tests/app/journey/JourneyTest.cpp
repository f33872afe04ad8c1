// The whole journey of one user with two running instances of the program, the development
// relay and auth server, under Xvfb with a private session bus and keyring. Each instance is
// driven through its windows (widgets found by their text, pages running scripts in their web
// view) and signed in the way the browser does it: the folivar program started again with the
// login page's folivar://auth link. A PNG of each step goes to screenshots/journey/.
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

std::vector<std::string> textsOf(const json::value& value) { return json::value_to<std::vector<std::string>>(value); }

class Journey : public ::testing::Test {
protected:
    // The loopback ports FOLIVAR_ENV=local names.
    test::DevServer server_{"--relay-port 7070 --auth-port 3001"};
    test::TempDir home_;

    // The user puts the app into the Apps folder the welcome screen points to, then starts the
    // program: its first start makes the "Personal" view on every store and opens it.
    std::unique_ptr<test::JourneyInstance> startWithApp(const std::string& instance) {
        auto program = std::make_unique<test::JourneyInstance>(instance, home_.path());
        std::filesystem::create_directories(program->appsFolder());
        std::filesystem::copy(std::filesystem::path(FOLIVAR_SOURCE_DIR) / "tests/fixtures/apps/journey-notes",
                              program->appsFolder() / "journey-notes", std::filesystem::copy_options::recursive);
        return program;
    }

    void signIn(test::JourneyInstance& program) {
        const std::string link = server_.loginRedirect(email, "folivar://auth");
        ASSERT_EQ(program.openURL(link), 0);
        ASSERT_TRUE(program.waitForLog("[App] Logged in as: " + email)) << program.log();
    }

    // Closes the instance's window, as the user quits, and starts it again in the same folders.
    std::unique_ptr<test::JourneyInstance> restart(std::unique_ptr<test::JourneyInstance> program) {
        const std::string instance = program->instance();
        program->call({{"op", "close"}});
        EXPECT_EQ(program->waitForExit(20s), 0) << program->log();
        program = std::make_unique<test::JourneyInstance>(instance, home_.path());
        EXPECT_TRUE(program->waitForLog("[App] Restored login for: " + email)) << program->log();
        program->waitFor("Journey Notes");
        return program;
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
    auto first = startWithApp("1");
    auto second = startWithApp("2");
    for (auto* program : {first.get(), second.get()}) {
        ASSERT_TRUE(program->waitForLog("[App] Skipping sync - not logged in (running in offline mode)"))
            << program->log();
        program->waitFor("Personal");
        program->waitFor("Journey Notes");
    }
    first->screenshot("01-first-instance-started");
    second->screenshot("01-second-instance-started");

    // 2. Anonymous notes written through the first instance's page.
    const std::string storeId = json::value_to<std::string>(first->openJourneyPage());
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"milk", "Buy milk"}, {"call", "Call Grace"}, {"plan", "Plan the trip"}}) {
        first->page("return await journey.write('" + name + "', '" + text + "');");
    }
    expectPageTexts(*first, {"Buy milk", "Call Grace", "Plan the trip"});
    first->screenshot("02-anonymous-notes");

    // 3. Signing in with anonymous data asks what to do with it.
    signIn(*first);
    ASSERT_TRUE(first->waitForLog("[App] First login for user " + email +
                                  ", anonymous has data - showing merge prompt"))
        << first->log();
    first->waitFor("merge-prompt");
    first->screenshot("03-merge-prompt");
    EXPECT_FALSE(storeId.empty());

    // The prompt has no choices yet: dismissed, the sign-in waits, and the next start restores
    // the saved login into the user's own namespace, where the first start makes its view.
    first->call({{"op", "dismiss"}});
    first->waitGone("merge-prompt");
    first = restart(std::move(first));
    ASSERT_TRUE(first->waitForLog("[App] Connected to sync relay")) << first->log();
    const std::string userStoreId = json::value_to<std::string>(first->openJourneyPage());
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"milk", "Buy milk"}, {"call", "Call Grace"}}) {
        first->page("return await journey.write('" + name + "', '" + text + "');");
    }
    expectPageTexts(*first, {"Buy milk", "Call Grace"});
    first->screenshot("03-first-signed-in");

    // 4. The second instance signs in as the same user: nothing anonymous, so no prompt.
    signIn(*second);
    ASSERT_TRUE(second->waitForLog("[App] Set auth credentials for sync (user: " + email + ")")) << second->log();
    EXPECT_EQ(second->log().find("showing merge prompt"), std::string::npos);
    ASSERT_TRUE(second->waitForLog("[App] Created local store for remote: " + userStoreId)) << second->log();
    second = restart(std::move(second));
    ASSERT_TRUE(second->waitForLog("[App] Connected to sync relay")) << second->log();
    second->openJourneyPage();
    expectPageTexts(*second, {"Buy milk", "Call Grace"});
    second->screenshot("04-second-signed-in");

    // 5. Live, both ways, deletions too: the pages are the same documents they were (no reload).
    const double firstOrigin = first->page("return performance.timeOrigin;").to_number<double>();
    const double secondOrigin = second->page("return performance.timeOrigin;").to_number<double>();
    first->page("return await journey.write('plan', 'Plan the trip');");
    expectPageTexts(*second, {"Buy milk", "Call Grace", "Plan the trip"});
    second->page("return await journey.write('book', 'Book the train');");
    expectPageTexts(*first, {"Book the train", "Buy milk", "Call Grace", "Plan the trip"});
    first->page("return await journey.remove('call');");
    expectPageTexts(*second, {"Book the train", "Buy milk", "Plan the trip"});
    EXPECT_EQ(first->page("return performance.timeOrigin;").to_number<double>(), firstOrigin);
    EXPECT_EQ(second->page("return performance.timeOrigin;").to_number<double>(), secondOrigin);
    first->screenshot("05-live-first");
    second->screenshot("05-live-second");

    // 6. A write while the relay is down reaches the other instance once it is back.
    server_.stop();
    first->page("return await journey.write('late', 'Written offline');");
    expectPageTexts(*first, {"Book the train", "Buy milk", "Plan the trip", "Written offline"});
    first->screenshot("06-relay-down");
    server_.start();
    expectPageTexts(*second, {"Book the train", "Buy milk", "Plan the trip", "Written offline"});
    second->screenshot("06-relay-back");

    // Both instances end cleanly when their windows close, both signed in and syncing.
    for (auto* program : {first.get(), second.get()}) {
        program->call({{"op", "close"}});
        EXPECT_EQ(program->waitForExit(20s), 0) << program->log();
    }
}

}  // namespace
}  // namespace folivar
