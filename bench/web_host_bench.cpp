// Page requests through the web host, timed from inside a real WebKitGTK page (run it on a
// display, e.g. tests/app/support/with-display.sh build/release/bench/web_host_bench):
//   floor            a bare echo: a second message handler, registered only here, that answers
//                    each post with one evaluated line (WebKitGTK's own round trip)
//   view.getConfig   answered by the host alone
//   get              host + bridge handler (access check over the registry, store read)
// each as the mean of 1,000 sequential requests and per request over 1,000 concurrent ones
// (the page's clock has 1 ms resolution, so no per-request percentiles), and the rate at which
// a page receives subscription pushes (the subscription re-run by the bridge with no disk
// write, so the figure is the delivery path's). Ratios are against the floor of the same run.
#include "app/content/AppWebView.h"
#include "platform/Log.h"
#include "web/WebPageHarness.h"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>
#include <string>

namespace {

using namespace folivar;
using folivar::test::WebPageHarness;

void onEcho(WebKitUserContentManager*, JSCValue* body, gpointer webView) {
    JSCValue* id = jsc_value_object_get_property(body, "id");
    std::string script = "window.__echo(" + std::to_string(jsc_value_to_int32(id)) + ");";
    g_object_unref(id);
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(webView), script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

const char* pageHelpers = R"(
    if (!window.__echoPending) {
        window.__echoPending = new Map();
        window.__echoNext = 0;
        window.__echo = (id) => { const resolve = window.__echoPending.get(id); window.__echoPending.delete(id); resolve(); };
    }
    const echo = () => new Promise((resolve) => {
        const id = ++window.__echoNext;
        window.__echoPending.set(id, resolve);
        window.webkit.messageHandlers.benchEcho.postMessage({id, type: 'echo', payload: {}});
    });
    const operations = {
        floor: echo,
        getConfig: () => folivar.view.getConfig(),
        get: () => folivar.get(window.benchStore, 'item'),
    };
)";

struct Figures {
    double sequentialMs;
    double concurrentMs;
};

Figures measure(WebKitWebView* page, const std::string& kind) {
    std::string script(pageHelpers);
    script.append(R"(
        const op = operations[')").append(kind).append(R"('];
        for (let i = 0; i < 50; i++) await op();
        let start = performance.now();
        for (let i = 0; i < 1000; i++) await op();
        const sequential = (performance.now() - start) / 1000;
        start = performance.now();
        const all = [];
        for (let i = 0; i < 1000; i++) all.push(op());
        await Promise.all(all);
        const concurrent = (performance.now() - start) / 1000;
        return [sequential, concurrent];
    )");
    auto result = WebPageHarness::evaluate(page, script, std::chrono::minutes(5));
    return {result.as_array()[0].to_number<double>(), result.as_array()[1].to_number<double>()};
}

double measurePushRate(WebPageHarness& harness, WebKitWebView* page, const std::string& storeId, int pushes) {
    WebPageHarness::evaluate(page, R"(
        window.pushTimes = [];
        await folivar.subscribe([window.benchStore], {}, () => window.pushTimes.push(performance.now())).initialResults;
    )");
    auto subscriptions = harness.bridge()->subscriptionManager();
    auto notify = [](std::shared_ptr<SubscriptionManager> subscriptions, std::string storeId, int pushes) -> Task<void> {
        for (int i = 0; i < pushes; ++i) co_await subscriptions->notifyWrite(storeId, "item");
    };
    harness.onCore(notify(subscriptions, storeId, pushes));
    WebPageHarness::runUntil([&] {
        return WebPageHarness::evaluate(page, "return window.pushTimes.length;").to_number<int>() >= pushes;
    }, std::chrono::minutes(2));
    auto span = WebPageHarness::evaluate(page, "return [window.pushTimes.length, window.pushTimes.at(-1) - window.pushTimes[0]];");
    double received = span.as_array()[0].to_number<double>();
    double ms = span.as_array()[1].to_number<double>();
    return ms > 0 ? (received - 1) / (ms / 1000.0) : 0;
}

}  // namespace

int main() {
    Log::setSink([](const std::string&) {});
    WebPageHarness harness;
    auto app = harness.installFixtureApp("bridge-page");
    std::string storeId = harness.createStore("Bench");
    for (int i = 0; i < 19; ++i) harness.createStore("Other " + std::to_string(i));
    auto view = WebPageHarness::view("BENCH-VIEW", "*");

    AppWebView web(harness.mainExecutor(), harness.coreExecutor(), harness.bridge(), view, app / "index.html");
    WebKitWebView* page = web.controller()->webView();
    WebKitUserContentManager* contentManager = webkit_web_view_get_user_content_manager(page);
    g_signal_connect(contentManager, "script-message-received::benchEcho", G_CALLBACK(onEcho), page);
    webkit_user_content_manager_register_script_message_handler(contentManager, "benchEcho", nullptr);
    harness.show(GTK_WIDGET(web.gobj()));
    if (!WebPageHarness::waitForPage(page, "folivar-app://")) {
        std::fprintf(stderr, "the page did not load\n");
        return 1;
    }
    WebPageHarness::evaluate(page, "window.benchStore = '" + storeId + "'; await folivar.set(window.benchStore, 'item', {title: 'Bench item', done: false, n: 1});");
    WebPageHarness::runUntil([&] { return web.controller()->pushCallbackId().has_value(); });

    // The three kinds take turns, three rounds in all, and each figure is the median of its
    // rounds, so a busy machine weighs on all of them alike.
    const std::vector<std::string> kinds = {"floor", "getConfig", "get"};
    std::map<std::string, std::vector<Figures>> rounds;
    for (int round = 0; round < 3; ++round) {
        for (const auto& kind : kinds) rounds[kind].push_back(measure(page, kind));
    }
    auto median = [&](const std::string& kind) {
        auto sequential = rounds[kind], concurrent = rounds[kind];
        std::sort(sequential.begin(), sequential.end(), [](auto a, auto b) { return a.sequentialMs < b.sequentialMs; });
        std::sort(concurrent.begin(), concurrent.end(), [](auto a, auto b) { return a.concurrentMs < b.concurrentMs; });
        return Figures{sequential[1].sequentialMs, concurrent[1].concurrentMs};
    };
    Figures floor = median("floor");
    std::printf("%-16s%16s%10s%20s%10s\n", "request", "sequential (ms)", "ratio", "concurrent (ms/req)", "ratio");
    for (const auto& kind : kinds) {
        Figures f = median(kind);
        std::printf("%-16s%16.3f%9.2fx%20.4f%9.2fx\n", kind == "getConfig" ? "view.getConfig" : kind.c_str(),
                    f.sequentialMs, f.sequentialMs / floor.sequentialMs, f.concurrentMs,
                    f.concurrentMs / floor.concurrentMs);
    }
    std::printf("concurrent throughput: floor %.0f req/s\n", 1000.0 / floor.concurrentMs);
    double rate = measurePushRate(harness, page, storeId, 2000);
    std::printf("subscription pushes received: %.0f per second\n", rate);
    return 0;
}
