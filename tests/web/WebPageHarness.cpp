/*
 * Drives WebKit pages from a test against real stores and bridges, with GTK on the calling thread
 * and store work on a core executor. A task is spawned on the core and its completion is posted
 * back to the main thread, where the caller keeps iterating the GLib main loop instead of
 * blocking. runUntil is that loop; onCore, evaluate and waitForPage wait through it, so waits can
 * nest. GTK and the core executor must exist before a store namespace is opened, and at the end
 * the core goes before the bridges.
 */
#include "web/WebPageHarness.h"

#include "app/MainExecutor.h"
#include "app/support/UiTest.h"
#include "support/BuildPaths.h"

#include <gtk/gtk.h>
#include <gtkmm/init.h>

#include <boost/json/parse.hpp>

#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace folivar::test {

namespace fs = std::filesystem;

namespace {

void initGtkOnce() {
    // The function-local static runs the lambda once per process, so a second harness in the same
    // test binary skips it.
    static bool initialised = [] {
        initGtk();
        Gtk::init_gtkmm_internals();
        return true;
    }();
    (void)initialised;
}

// Returns after bootstrapSystemStore has finished on the core, and passes on its failure as an
// exception. The constructor calls this on a half-built harness, so core_ has to be set by then.
std::shared_ptr<StoreManager> openNamespace(WebPageHarness& harness, const fs::path& folder) {
    fs::create_directories(folder);
    auto manager = std::make_shared<StoreManager>(folder);
    harness.onCore(manager->bootstrapSystemStore());
    return manager;
}

// The pids of the web processes that descend from this process (WebKit starts them through its
// sandbox launcher, so they are grandchildren, not children).
std::vector<int> webProcessIds() {
    // Both maps are filled before the ancestor walk, since /proc may list a child ahead of its
    // parent.
    std::map<int, int> parentOf;
    std::map<int, std::string> nameOf;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process can exit between the listing and this read; it is then skipped.
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: comm may hold spaces, so read after its closing parenthesis.
        auto open = line.find('(');
        // Searching from the end copes with a name that holds a parenthesis itself: in "300 (a) b)
        // S 200" the name is "a) b", and close + 2 lands on the S, so 200 is read as the parent.
        auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int parent = 0;
        rest >> state >> parent;
        int pid = std::stoi(name);
        parentOf[pid] = parent;
        nameOf[pid] = line.substr(open + 1, close - open - 1);
    }
    std::vector<int> found;
    for (const auto& [pid, name] : nameOf) {
        // Linux cuts comm to 15 characters, hence the missing last letter.
        if (name.rfind("WebKitWebProces", 0) != 0) continue;
        // If this process is 100, a launcher 200 and its web process 300, the walk from 300 visits
        // 200, then 100, and matches. It gives up at pid 1 or at an ancestor absent from the maps,
        // which leaves out web processes of other programs.
        for (int ancestor = parentOf[pid]; ancestor > 1; ancestor = parentOf[ancestor]) {
            if (ancestor == getpid()) {
                found.push_back(pid);
                break;
            }
            if (!parentOf.contains(ancestor)) break;
        }
    }
    return found;
}

}  // namespace

WebPageHarness::WebPageHarness() {
    initGtkOnce();
    core_ = std::make_unique<CoreExecutor>();
    storeManager_ = openNamespace(*this, temp_.path() / "session");
    bridge_ = BridgeHandler::create(storeManager_, coreExecutor());
    // Lets the bridge connect its subscription callback before the first page talks to it.
    onCore(Task<void>([]() -> Task<void> { co_return; }()));
}

WebPageHarness::~WebPageHarness() {
    if (window_) gtk_window_destroy(window_);
    // Gives the main loop time to handle what destroying the window set off, while the core and
    // the bridges still exist.
    runFor(std::chrono::milliseconds(50));
    // The core thread ends before the objects that live on it go.
    auto bridges = std::move(otherBridges_);
    bridges.push_back(std::move(bridge_));
    // The local vector releases its references at the closing brace, so after this reset.
    core_.reset();
}

asio::any_io_executor WebPageHarness::mainExecutor() const { return MainExecutor(); }

std::shared_ptr<BridgeHandler> WebPageHarness::newSession() {
    // The counter gives each call a folder of its own, apart from the constructor's "session".
    auto manager = openNamespace(*this, temp_.path() / ("session-" + std::to_string(++sessionCount_)));
    auto bridge = BridgeHandler::create(manager, coreExecutor());
    onCore(Task<void>([]() -> Task<void> { co_return; }()));
    otherManagers_.push_back(manager);
    otherBridges_.push_back(bridge);
    return bridge;
}

fs::path WebPageHarness::installFixtureApp(const std::string& name, const std::string& as) {
    fs::path target = temp_.path() / "Apps" / (as.empty() ? name : as);
    fs::create_directories(target.parent_path());
    // Tests get a copy, so changes to it leave the source tree alone. Installing twice under one
    // name throws once a file is already there; pass a different `as` for a second copy.
    fs::copy(fs::path(sourceDir()) / "tests" / "fixtures" / "apps" / name, target,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return target;
}

ViewConfiguration WebPageHarness::view(const std::string& id, const std::string& stores, const std::string& appId) {
    ViewConfiguration view;
    view.id = id;
    view.appId = appId;
    view.name = "View " + id;
    view.stores = stores;
    view.config = JSONObject{{"theme", JSONValue(std::string("dark"))}};
    return view;
}

void WebPageHarness::onCore(Task<void> task) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(coreExecutor(), std::move(task), [&](std::exception_ptr error) {
        // The completion handler runs on the core executor. Hopping to the main thread means both
        // locals are written and read on one thread, without a lock, and the posted call also
        // wakes the waiting loop.
        postToMain([&, error] {
            failure = error;
            done = true;
        });
    });
    if (!runUntil([&] { return done; }, std::chrono::seconds(30))) throw std::runtime_error("core task timed out");
    if (failure) std::rethrow_exception(failure);
}

std::string WebPageHarness::createStore(const std::string& name, std::vector<std::string> tags) {
    // The set drops duplicate tags: {"b", "a", "b"} reaches the store manager as {"a", "b"}.
    std::set<std::string> tagSet(tags.begin(), tags.end());
    return onCore(storeManager_->createStore(name, tagSet, false)).id;
}

void WebPageHarness::postToMain(std::function<void()> function) { MainExecutor().execute(std::move(function)); }

bool WebPageHarness::runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool timedOut = false;
    // The iteration below blocks until some event arrives, so without this timer an idle loop
    // would never notice the deadline.
    guint timer = g_timeout_add(
        static_cast<guint>(limit.count()),
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timedOut);
    // Tested before iterating, so a condition that already holds returns at once, and again after
    // each iteration, so one met by the last event still counts.
    bool holds = condition();
    while (!holds && !timedOut && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        holds = condition();
    }
    // The timer points at this frame's flag: it must not outlive the call.
    if (!timedOut) g_source_remove(timer);
    return holds;
}

void WebPageHarness::runFor(std::chrono::milliseconds duration) {
    runUntil([] { return false; }, duration);
}

bool WebPageHarness::waitForPage(WebKitWebView* webView, const std::string& uriPrefix) {
    // The checks run from cheap to costly: the script is sent only once loading has ended on the
    // wanted address. It yields null until the document is complete, which keeps the wait going.
    return runUntil([&] {
        const char* uri = webkit_web_view_get_uri(webView);
        return !webkit_web_view_is_loading(webView) && uri && std::string_view(uri).starts_with(uriPrefix) &&
               !evaluate(webView, "return document.readyState !== 'complete' ? null : true;").is_null();
    });
}

boost::json::value WebPageHarness::evaluate(WebKitWebView* webView, const std::string& body,
                                            std::chrono::milliseconds limit) {
    struct Outcome {
        bool done = false;
        std::optional<std::string> json;
        std::optional<std::string> error;
    } outcome;
    // The body is run as a function body, so it needs a `return` to hand back a value. A script
    // exception arrives as the GError and is rethrown to the caller as a runtime_error.
    webkit_web_view_call_async_javascript_function(
        webView, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* outcome = static_cast<Outcome*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (error) {
                outcome->error = error->message;
                g_error_free(error);
            } else {
                // undefined has no JSON form, so it is reported as null, and the parse at the end
                // gets valid text.
                char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                outcome->json = json ? json : "null";
                g_free(json);
                g_object_unref(value);
            }
            outcome->done = true;
        },
        &outcome);
    if (!runUntil([&] { return outcome.done; }, limit)) {
        // The callback still points at `outcome`: keep the loop going until it has run.
        runUntil([&] { return outcome.done; }, std::chrono::minutes(1));
        throw std::runtime_error("the page did not answer in time");
    }
    if (outcome.error) throw std::runtime_error(*outcome.error);
    return boost::json::parse(*outcome.json);
}

double WebPageHarness::webProcessMemoryMB() {
    double total = 0;
    for (int pid : webProcessIds()) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // The kernel gives this figure in kB: "VmRSS: 204800 kB" adds 200. Pages shared
            // between web processes count once for each of them.
            if (line.rfind("VmRSS:", 0) == 0) total += std::stod(line.substr(6)) / 1024.0;
        }
    }
    return total;
}

int WebPageHarness::webProcessCount() { return static_cast<int>(webProcessIds().size()); }

void WebPageHarness::show(GtkWidget* widget) {
    if (!window_) {
        window_ = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window_, 800, 600);
    }
    // The window is reused, and setting a child drops its reference to the previous one, so a
    // widget held by nothing else is destroyed here.
    gtk_window_set_child(window_, widget);
    gtk_window_present(window_);
}

}  // namespace folivar::test
