// View switches in the real web host, timed from the call to update() to the host's
// "[AppWebView] Loaded: " line of the new view (run it on a display, e.g.
//   tests/app/support/with-display.sh build/release/bench/web_switch_bench):
//   same app           another view of the app shown: its page shares the web process
//   other app          a view of another app: its page gets the process started ahead
//   other app, cold    the same with no process started ahead (what every switch between apps
//                      would cost if no process were kept started)
//   same app, hung     the page being left loops in pagehide: the host ends its process and
//                      loads the view in a process of its own
//   other app, hung    the same, towards a view of another app
// Each figure is the median (and the slowest) of its switches.
#include "app/content/AppWebView.h"
#include "platform/Log.h"
#include "web/WebPageHarness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace folivar;
using folivar::test::WebPageHarness;
using Clock = std::chrono::steady_clock;

std::mutex linesMutex;
std::vector<std::string> loadedLines;

bool sawLoaded(const std::string& name) {
    std::lock_guard lock(linesMutex);
    return std::find(loadedLines.begin(), loadedLines.end(), "[AppWebView] Loaded: " + name) != loadedLines.end();
}

struct Views {
    WebPageHarness& harness;
    std::filesystem::path app;
    std::filesystem::path otherApp;
    int made = 0;

    // A view of a new name, so its "Loaded" line is its own.
    std::pair<ViewConfiguration, std::filesystem::path> next(bool ofOtherApp) {
        auto view = WebPageHarness::view("V" + std::to_string(++made), "*", ofOtherApp ? "other-app" : "app");
        return {view, (ofOtherApp ? otherApp : app) / "index.html"};
    }
};

// Switches `web` to a new view and returns the milliseconds until its page has loaded (30 s
// when it does not load by then).
double timeSwitch(AppWebView& web, WebPageHarness& harness, Views& views, bool toOtherApp) {
    auto [view, entry] = views.next(toOtherApp);
    auto start = Clock::now();
    web.update(harness.bridge(), view, entry);
    WebPageHarness::runUntil([&] { return sawLoaded(view.name); }, std::chrono::seconds(30));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Like a user who reads the page before choosing again.
    WebPageHarness::runUntil([&] { return web.processReady(); }, std::chrono::seconds(10));
    WebPageHarness::runFor(std::chrono::milliseconds(100));
    return ms;
}

void report(const char* name, std::vector<double> times) {
    std::sort(times.begin(), times.end());
    std::printf("%-20s%12.1f%12.1f%8zu\n", name, times[times.size() / 2], times.back(), times.size());
    std::fflush(stdout);
}

}  // namespace

int main() {
    Log::setSink([](const std::string& line) {
        std::lock_guard lock(linesMutex);
        loadedLines.push_back(line);
    });
    WebPageHarness harness;
    Views views{harness, harness.installFixtureApp("bridge-page"), harness.installFixtureApp("bridge-page", "other-app")};
    auto [first, entry] = views.next(false);
    AppWebView web(harness.mainExecutor(), harness.coreExecutor(), harness.bridge(), first, entry);
    harness.show(GTK_WIDGET(web.gobj()));
    if (!WebPageHarness::runUntil([&] { return sawLoaded(first.name) && web.processReady(); }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "the first page did not load\n");
        return 1;
    }

    std::printf("%-20s%12s%12s%8s\n", "switch", "median (ms)", "max (ms)", "count");
    std::vector<double> sameApp, otherApp, sameAppHung, otherAppHung;
    for (int i = 0; i < 20; ++i) sameApp.push_back(timeSwitch(web, harness, views, false));
    report("same app", sameApp);
    for (int i = 0; i < 10; ++i) {
        otherApp.push_back(timeSwitch(web, harness, views, true));
        otherApp.push_back(timeSwitch(web, harness, views, false));
    }
    report("other app", otherApp);
    // A web view with a process of its own and none started ahead, as each page of another app
    // would get without one.
    std::vector<double> cold;
    for (int i = 0; i < 5; ++i) {
        auto [view, path] = views.next(true);
        auto start = Clock::now();
        AppWebView own(harness.mainExecutor(), harness.coreExecutor(), harness.bridge(), view, path);
        harness.show(GTK_WIDGET(own.gobj()));
        WebPageHarness::runUntil([&] { return sawLoaded(view.name); }, std::chrono::seconds(30));
        cold.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        WebPageHarness::runFor(std::chrono::milliseconds(300));
    }
    report("other app, cold", cold);
    harness.show(GTK_WIDGET(web.gobj()));

    // The last switch above went back to the first app.
    bool shownIsOtherApp = false;
    for (int i = 0; i < 3; ++i) {
        for (bool toOtherApp : {false, true}) {
            try {
                WebPageHarness::evaluate(web.controller()->webView(), "addEventListener('pagehide', () => { for (;;) {} });");
            } catch (const std::runtime_error&) {
                std::printf("the page shown does not answer: no further switches\n");
                return 0;
            }
            bool targetIsOtherApp = toOtherApp != shownIsOtherApp;
            (toOtherApp ? otherAppHung : sameAppHung).push_back(timeSwitch(web, harness, views, targetIsOtherApp));
            shownIsOtherApp = targetIsOtherApp;
        }
    }
    report("same app, hung", sameAppHung);
    report("other app, hung", otherAppHung);
    return 0;
}
