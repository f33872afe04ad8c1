// Host memory for large page requests through the real web host, with WebKit's own cost of
// delivering the same message beside each as the floor. A page of the bridge fixture app
//   - sets a text of N MB (and, up to 50 MB, an array of small objects of about the same size)
//     through window.folivar, which the host accepts;
//   - sets a text of 200 MB through window.folivar, which the page itself refuses;
//   - posts requests of 200 MB and 500 MB straight to the host with the document's secret, which
//     the host refuses as too large;
//   - posts 300 MB without the secret, as a frame or a page without the injected script would.
// The floor is the same message posted to a second handler that reads nothing. For each the
// host process's peak resident memory above its size before the request is printed (the
// kernel's high-water mark, VmHWM, reset before each), each measured in a process of its own.
// Run it on a display, e.g.
//   tests/app/support/with-display.sh build/ci/bench/web_message_memory_bench [MB ...]
#include "app/content/AppWebView.h"
#include "platform/Log.h"
#include "web/WebPageHarness.h"

#include <boost/json/serialize.hpp>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace folivar;
using folivar::test::WebPageHarness;

constexpr const char* floorHandler = "benchFloor";
int floorMessages = 0;
std::atomic<int> refusedMessages = 0;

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

// Memory above the size before, while `request` runs (it returns once the request is done).
struct Cost {
    double before;
    double peak;
    std::string outcome;
    double growth() const { return peak - before; }
};

Cost measure(const std::function<std::string()>& request) {
    WebPageHarness::runFor(std::chrono::milliseconds(300));
    malloc_trim(0);
    Cost cost;
    cost.before = statusMB("VmRSS");
    resetPeak();
    cost.outcome = request();
    cost.peak = statusMB("VmHWM");
    return cost;
}

std::string text(const boost::json::value& value) {
    return value.is_string() ? std::string(value.as_string()) : boost::json::serialize(value);
}

class Bench {
public:
    explicit Bench(WebKitWebView* page) : page_(page) {}

    // Builds window.bigValue in the page, so only the request itself is measured.
    void makeValue(const std::string& expression) {
        WebPageHarness::evaluate(page_, "window.bigValue = " + expression + "; return null;", std::chrono::minutes(2));
    }

    // The page's own call: folivar.set of window.bigValue.
    std::string setThroughPageScript() {
        return text(WebPageHarness::evaluate(page_, R"(
            try {
                return JSON.stringify(await folivar.set(window.benchStore, 'big', window.bigValue));
            } catch (e) {
                return 'error: ' + e.message.slice(0, 100);
            }
        )", std::chrono::minutes(5)));
    }

    // The body the page script would post for that set, posted to the host with the secret
    // (or without it), or to the floor handler; returns once the receiver has it.
    std::string postToHost(bool withSecret) {
        if (!withSecret) {
            const int before = refusedMessages;
            post("folivar", false);
            WebPageHarness::runUntil([&] { return refusedMessages > before; }, std::chrono::minutes(5));
            return refusedMessages > before ? "refused unread" : "not received";
        }
        return text(WebPageHarness::evaluate(page_, R"(
            const answered = new Promise((resolve) => {
                const respond = folivar._respond;
                folivar._respond = (id, error, result) => {
                    if (id !== 900000) return respond(id, error, result);
                    folivar._respond = respond;
                    resolve(error ? 'error: ' + error : JSON.stringify(result));
                };
            });
            )" + postScript("folivar", true) + R"(
            return await answered;
        )", std::chrono::minutes(5)));
    }

    std::string postToFloor(bool withSecret) {
        const int before = floorMessages;
        post(floorHandler, withSecret);
        WebPageHarness::runUntil([&] { return floorMessages > before; }, std::chrono::minutes(5));
        return floorMessages > before ? "delivered" : "not delivered";
    }

private:
    void post(const std::string& handler, bool withSecret) {
        WebPageHarness::evaluate(page_, postScript(handler, withSecret) + "return null;", std::chrono::minutes(5));
    }

    static std::string postScript(const std::string& handler, bool withSecret) {
        return "window.webkit.messageHandlers." + handler +
               ".postMessage({id: 900000, type: 'set', payload: JSON.stringify({storeId: window.benchStore, "
               "key: 'big', value: window.bigValue})" +
               (withSecret ? ", secret: window.benchSecret" : "") + "});\n";
    }

    WebKitWebView* page_;
};

// One measurement: `which` ("set", "set-objects", "secret", "no-secret") of `mb` MB, to the
// host or to the floor handler. Prints "<growth in MB> <outcome>".
int measureOne(const std::string& which, int mb, bool toFloor) {
    WebPageHarness harness;
    auto app = harness.installFixtureApp("bridge-page");
    std::string storeId = harness.createStore("Bench");
    auto view = WebPageHarness::view("BENCH-VIEW", "*");
    AppWebView web(harness.mainExecutor(), harness.coreExecutor(), harness.bridge(), view, app / "index.html");
    WebKitWebView* page = web.controller()->webView();

    // The floor: a handler that takes each message and reads nothing of it.
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(page);
    g_signal_connect(manager, "script-message-received::benchFloor",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer) { ++floorMessages; }), nullptr);
    webkit_user_content_manager_register_script_message_handler(manager, floorHandler, nullptr);

    harness.show(GTK_WIDGET(web.gobj()));
    if (!WebPageHarness::waitForPage(page, "folivar-app://")) {
        std::fprintf(stderr, "the page did not load\n");
        return 1;
    }
    // The document's secret, taken from its script's first message, lets the bench post as it.
    WebPageHarness::evaluate(page, "window.benchStore = '" + storeId + R"(';
        const handler = window.webkit.messageHandlers.folivar;
        const post = handler.postMessage.bind(handler);
        handler.postMessage = (message) => { window.benchSecret = message.secret; post(message); };
        await folivar.set(window.benchStore, 'small', 1);
        handler.postMessage = post;
    )");
    Bench bench(page);
    const std::string n = std::to_string(mb);
    if (which == "set-objects") {
        // {"i":123456} is 12 bytes, with its comma 13.
        bench.makeValue("Array.from({length: Math.floor(" + n +
                        " * 1000 * 1000 / 13)}, (_, i) => ({i: 100000 + (i % 900000)}))");
    } else {
        bench.makeValue("'x'.repeat(" + n + " * 1000 * 1000)");
    }
    const bool withSecret = which != "no-secret";
    const Cost cost = measure([&] {
        if (toFloor) return bench.postToFloor(withSecret);
        if (which == "set" || which == "set-objects") return bench.setThroughPageScript();
        return bench.postToHost(withSecret);
    });
    std::printf("%.1f %s\n", cost.growth(), cost.outcome.c_str());
    return 0;
}

// Runs one measurement in a process of its own, so that what an earlier request left in the
// allocators does not make a later one look cheaper.
std::optional<Cost> measureInChild(const std::string& self, const std::string& which, int mb, bool toFloor) {
    const std::string command =
        self + " --one " + which + " " + std::to_string(mb) + (toFloor ? " floor" : " host") + " 2>/dev/null";
    FILE* child = popen(command.c_str(), "r");
    if (!child) return std::nullopt;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, child) != nullptr;
    const int status = pclose(child);
    if (!read || status != 0) return std::nullopt;
    // The child printed the growth; it stands as the peak above a size of 0.
    Cost cost{0, 0, {}};
    int consumed = 0;
    if (std::sscanf(line, "%lf %n", &cost.peak, &consumed) < 1) return std::nullopt;
    cost.outcome = std::string(line + consumed);
    if (!cost.outcome.empty() && cost.outcome.back() == '\n') cost.outcome.pop_back();
    return cost;
}

void printRow(const std::string& name, int mb, const std::optional<Cost>& floor, const std::optional<Cost>& host) {
    char floorText[32] = "-";
    char hostText[32] = "failed";
    char ratio[32] = "-";
    if (floor) std::snprintf(floorText, sizeof floorText, "%.0f", floor->growth());
    if (host) std::snprintf(hostText, sizeof hostText, "%.0f", host->growth());
    if (floor && host) std::snprintf(ratio, sizeof ratio, "%.2f", host->growth() / std::max(floor->growth(), 1.0));
    std::printf("%-40s%6d%12s%12s%8s  %s\n", name.c_str(), mb, floorText, hostText, ratio,
                host ? host->outcome.c_str() : "");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Log::setSink([](const std::string& line) {
        if (line.find("Refused a message") != std::string::npos) ++refusedMessages;
    });
    if (argc == 5 && std::string(argv[1]) == "--one") {
        return measureOne(argv[2], std::stoi(argv[3]), std::string(argv[4]) == "floor");
    }
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::stoi(argv[i]));
    if (sizes.empty()) sizes = {50};
    const std::string self = argv[0];

    std::printf("Host memory above its size before the request (MB); floor: WebKit delivering the same\n"
                "message to a handler that reads nothing; ratio: host / floor.\n");
    std::printf("%-40s%6s%12s%12s%8s  %s\n", "request", "MB", "floor", "host", "ratio", "reply");
    for (int mb : sizes) {
        printRow("set of a text", mb, measureInChild(self, "set", mb, true), measureInChild(self, "set", mb, false));
        // Millions of small objects take many times their JSON size in every layer, so only
        // the smaller sizes try them.
        if (mb <= 50) {
            printRow("set of small objects (JSON size)", mb, measureInChild(self, "set-objects", mb, true),
                     measureInChild(self, "set-objects", mb, false));
        }
    }
    printRow("set through window.folivar, too large", 200, std::nullopt, measureInChild(self, "set", 200, false));
    for (int mb : {200, 500}) {
        printRow("post with the secret, too large", mb, measureInChild(self, "secret", mb, true),
                 measureInChild(self, "secret", mb, false));
    }
    printRow("post without the secret", 300, measureInChild(self, "no-secret", 300, true),
             measureInChild(self, "no-secret", 300, false));
    return 0;
}
