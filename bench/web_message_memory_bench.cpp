// Host memory for one large page request: a page of the bridge fixture app sends a `set` of a
// text of N MB (and, up to 50 MB, one of an array of small objects of about the same size) through the real
// web host, and the host process's peak resident memory during that request is printed, next
// to its size before. Run it on a display, e.g.
//   tests/app/support/with-display.sh build/ci/bench/web_message_memory_bench [MB ...]
// The peak is the kernel's high-water mark (VmHWM), reset before each request.
#include "app/content/AppWebView.h"
#include "platform/Log.h"
#include "web/WebPageHarness.h"

#include <boost/json/serialize.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace folivar;
using folivar::test::WebPageHarness;

// A field of /proc/self/status in MB ("VmRSS", "VmHWM").
double statusMB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return 0;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Figures {
    double before;
    double peak;
    std::string outcome;
};

Figures measure(WebKitWebView* page, const std::string& makeValue) {
    // The value is built in the page first, so only the request itself is measured.
    WebPageHarness::evaluate(page, "window.bigValue = " + makeValue + "; return null;", std::chrono::minutes(2));
    WebPageHarness::runFor(std::chrono::milliseconds(200));
    Figures figures;
    figures.before = statusMB("VmRSS");
    resetPeak();
    auto outcome = WebPageHarness::evaluate(page, R"(
        try {
            const result = await folivar.set(window.benchStore, 'big', window.bigValue);
            return JSON.stringify(result);
        } catch (e) {
            return 'error: ' + e.message.slice(0, 100);
        } finally {
            window.bigValue = null;
        }
    )", std::chrono::minutes(5));
    figures.peak = statusMB("VmHWM");
    figures.outcome = outcome.is_string() ? std::string(outcome.as_string()) : boost::json::serialize(outcome);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    Log::setSink([](const std::string&) {});
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::stoi(argv[i]));
    if (sizes.empty()) sizes = {50};

    WebPageHarness harness;
    auto app = harness.installFixtureApp("bridge-page");
    std::string storeId = harness.createStore("Bench");
    auto view = WebPageHarness::view("BENCH-VIEW", "*");
    AppWebView web(harness.mainExecutor(), harness.coreExecutor(), harness.bridge(), view, app / "index.html");
    WebKitWebView* page = web.controller()->webView();
    harness.show(GTK_WIDGET(web.gobj()));
    if (!WebPageHarness::waitForPage(page, "folivar-app://")) {
        std::fprintf(stderr, "the page did not load\n");
        return 1;
    }
    WebPageHarness::evaluate(page, "window.benchStore = '" + storeId + "'; await folivar.set(window.benchStore, 'small', 1);");

    std::printf("%-28s%12s%12s%12s  %s\n", "request", "before (MB)", "peak (MB)", "peak-before", "reply");
    for (int mb : sizes) {
        const std::string n = std::to_string(mb);
        std::vector<std::pair<std::string, std::string>> values = {
            {"text of " + n + " MB", "'x'.repeat(" + n + " * 1000 * 1000)"},
        };
        // Millions of small objects take many times their JSON size in every layer, so only
        // the smaller sizes try them.
        if (mb <= 50) {
            // {"i":123456} is 12 bytes, with its comma 13.
            values.emplace_back("objects, " + n + " MB of JSON",
                                "Array.from({length: Math.floor(" + n +
                                    " * 1000 * 1000 / 13)}, (_, i) => ({i: 100000 + (i % 900000)}))");
        }
        for (const auto& [name, make] : values) {
            const auto figures = measure(page, make);
            std::printf("%-28s%12.0f%12.0f%12.0f  %s\n", name.c_str(), figures.before, figures.peak,
                        figures.peak - figures.before, figures.outcome.c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}
