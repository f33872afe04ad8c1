#include "app/content/AppWebView.h"
#include "support/LogCapture.h"
#include "web/WebPageHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace folivar::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string endedLine = "[AppWebView] Ended the web process of a page that stopped responding: ";

// Two apps (copies of the bridge fixture), shown in a window as the program shows them.
class SwitchingViews : public ::testing::Test {
protected:
    std::unique_ptr<AppWebView> openShown(const ViewConfiguration& view) {
        auto web = std::make_unique<AppWebView>(harness.mainExecutor(), harness.coreExecutor(), harness.bridge(), view,
                                                entryOf(view));
        harness.show(GTK_WIDGET(web->gobj()));
        EXPECT_TRUE(waitShown(*web, view, 15s));
        return web;
    }

    fs::path entryOf(const ViewConfiguration& view) { return (view.appId == "app" ? app : otherApp) / "index.html"; }

    std::size_t linesStartingWith(const std::string& start) {
        auto lines = log.lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); });
    }

    // Runs the main loop until the page of `view` has loaded in the host and answers as that
    // view, or `limit` passes.
    bool waitShown(AppWebView& web, const ViewConfiguration& view, std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
        std::size_t before = loadedBefore[view.id];
        if (!WebPageHarness::runUntil([&] {
                return web.controller()->viewConfig().id == view.id &&
                       !webkit_web_view_is_loading(web.controller()->webView()) &&
                       linesStartingWith("[AppWebView] Loaded: " + view.name) > before;
            }, left())) {
            return false;
        }
        loadedBefore[view.id] = linesStartingWith("[AppWebView] Loaded: " + view.name);
        try {
            auto id = WebPageHarness::evaluate(web.controller()->webView(),
                                               "return (await folivar.view.getConfig()).id;", std::max(left(), 100ms));
            return id == boost::json::value(view.id);
        } catch (const std::runtime_error&) {
            return false;
        }
    }

    LogCapture log;
    WebPageHarness harness;
    fs::path app = harness.installFixtureApp("bridge-page");
    fs::path otherApp = harness.installFixtureApp("bridge-page", "other-app");
    std::map<std::string, std::size_t> loadedBefore;
};

struct Hang {
    const char* name;
    // Run in the page being left, before the switch.
    const char* script;
};

const Hang hangs[] = {
    {"LoopInPagehide", "addEventListener('pagehide', () => { for (;;) {} });"},
    {"LoopWhenHidden", "document.addEventListener('visibilitychange', () => { if (document.hidden) for (;;) {} });"},
    {"BusyTwentySecondsOnHide",
     "addEventListener('pagehide', () => { const end = Date.now() + 20000; while (Date.now() < end) {} });"},
    // About 20 s of filling on this kind of machine, and 3 GB kept by the page.
    {"ThreeGigabytesInPagehide", R"(addEventListener('pagehide', () => {
        window.kept = [];
        for (let i = 0; i < 3072; i++) window.kept.push(new Uint8Array(1024 * 1024).fill(1));
    });)"},
};

struct HangCase {
    Hang hang;
    bool toSameApp;
};

void PrintTo(const HangCase& c, std::ostream* out) { *out << c.hang.name << (c.toSameApp ? "/SameApp" : "/OtherApp"); }

std::vector<HangCase> hangCases() {
    std::vector<HangCase> cases;
    for (const auto& hang : hangs) {
        cases.push_back({hang, true});
        cases.push_back({hang, false});
    }
    return cases;
}

class HangingPage : public SwitchingViews, public ::testing::WithParamInterface<HangCase> {};

// The page being left holds its web process: the next view shows within a few seconds (another
// app's view does not wait on it at all), the hung process is ended with one line naming the
// app, and the views shown after that, the hung one included, load afresh.
TEST_P(HangingPage, TakesNoOtherViewWithIt) {
    auto hung = WebPageHarness::view("HUNG", "*", "app");
    auto next = WebPageHarness::view("NEXT", "*", GetParam().toSameApp ? "app" : "other-app");
    const auto bound = GetParam().toSameApp ? 6000ms : 2500ms;
    auto web = openShown(hung);
    // The host has settled after its first page.
    ASSERT_TRUE(WebPageHarness::runUntil([&] { return web->processReady(); }));
    double memoryBefore = WebPageHarness::webProcessMemoryMB();
    WebPageHarness::evaluate(web->controller()->webView(), GetParam().hang.script);

    auto start = Clock::now();
    web->update(harness.bridge(), next, entryOf(next));
    ASSERT_TRUE(waitShown(*web, next, bound)) << "the next view did not show within " << bound.count() << " ms; "
                                               << ::testing::PrintToString(log.lines());
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::printf("next view shown after %lld ms\n", static_cast<long long>(took.count()));

    EXPECT_TRUE(WebPageHarness::runUntil([&] { return linesStartingWith(endedLine) > 0; }, 10s));
    EXPECT_EQ(linesStartingWith(endedLine), 1u) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains(endedLine + "app"));

    for (const auto& view : {hung, next, hung}) {
        web->update(harness.bridge(), view, entryOf(view));
        ASSERT_TRUE(waitShown(*web, view, 2500ms)) << "the switch to " << view.id << " did not show it";
    }
    EXPECT_EQ(linesStartingWith(endedLine), 1u);
    // Nothing of the hung page stays: its memory went with its process.
    WebPageHarness::runUntil([&] { return WebPageHarness::webProcessMemoryMB() < memoryBefore + 500; }, 5s);
    EXPECT_LT(WebPageHarness::webProcessMemoryMB(), memoryBefore + 500);
}

INSTANTIATE_TEST_SUITE_P(Hangs, HangingPage, ::testing::ValuesIn(hangCases()), [](const auto& info) {
    return std::string(info.param.hang.name) + (info.param.toSameApp ? "_SameApp" : "_OtherApp");
});

struct Burst {
    const char* name;
    std::chrono::milliseconds pause;
    // The views chosen in turn.
    std::vector<ViewConfiguration> views;
};

void PrintTo(const Burst& burst, std::ostream* out) { *out << burst.name; }

const std::vector<ViewConfiguration> twoApps = {
    WebPageHarness::view("A1", "*", "app"), WebPageHarness::view("A2", "*", "app"),
    WebPageHarness::view("B1", "*", "other-app"), WebPageHarness::view("B2", "*", "other-app")};
const std::vector<ViewConfiguration> oneApp = {WebPageHarness::view("A1", "*", "app"),
                                               WebPageHarness::view("A2", "*", "app")};

class ViewBurst : public SwitchingViews, public ::testing::WithParamInterface<Burst> {};

// 200 switches as fast as the user can click, or 30 ms apart: the last view chosen shows within
// 2 s of the last click, and the web processes come back to the memory they held before.
TEST_P(ViewBurst, SettlesOnTheLastViewChosen) {
    const auto& views = GetParam().views;
    auto web = openShown(views[0]);
    ASSERT_TRUE(WebPageHarness::runUntil([&] { return web->processReady(); }));
    WebPageHarness::runFor(500ms);
    double before = WebPageHarness::webProcessMemoryMB();

    for (int i = 1; i <= 200; ++i) {
        const auto& view = views[i % views.size()];
        web->update(harness.bridge(), view, entryOf(view));
        if (GetParam().pause.count() > 0) WebPageHarness::runFor(GetParam().pause);
    }
    const auto& last = views[200 % views.size()];
    auto lastClick = Clock::now();
    ASSERT_TRUE(waitShown(*web, last, 2000ms)) << "the last view chosen did not show within 2 s";
    std::printf("last view shown %lld ms after the last switch\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastClick).count()));

    double shown = WebPageHarness::webProcessMemoryMB();
    // Measured as before the burst: once the host has settled again.
    ASSERT_TRUE(WebPageHarness::runUntil([&] { return web->processReady(); }));
    WebPageHarness::runFor(500ms);
    WebPageHarness::runUntil([&] { return WebPageHarness::webProcessMemoryMB() <= 1.2 * before; }, 10s);
    double after = WebPageHarness::webProcessMemoryMB();
    std::printf("web processes: %.0f MB before, %.0f MB when the last view showed, %.0f MB after (%d processes)\n", before,
                shown, after, WebPageHarness::webProcessCount());
    EXPECT_LE(after, 1.2 * before);
    // And the page works.
    EXPECT_EQ(WebPageHarness::evaluate(web->controller()->webView(), "return (await folivar.stores.list()).length;"),
              boost::json::value(0));
}

INSTANTIATE_TEST_SUITE_P(Bursts, ViewBurst,
                         ::testing::Values(Burst{"NoPauseTwoApps", 0ms, twoApps}, Burst{"Every30msTwoApps", 30ms, twoApps},
                                           Burst{"Every30msOneApp", 30ms, oneApp}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace folivar::test
