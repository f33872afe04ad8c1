#pragma once

#include "core/bridge/BridgeHandler.h"
#include "core/storage/StoreManager.h"
#include "core/views/ViewConfiguration.h"
#include "platform/Executor.h"
#include "support/TempDir.h"

#include <webkit/webkit.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace folivar::test {

// A real session for app pages under a display (Xvfb): GTK on the test thread, whose GLib main
// context is the main executor, a core executor thread, a namespace on temporary files with its
// bridge handler, and copies of the fixture apps of tests/fixtures/apps.
class WebPageHarness {
public:
    WebPageHarness();
    ~WebPageHarness();
    WebPageHarness(const WebPageHarness&) = delete;
    WebPageHarness& operator=(const WebPageHarness&) = delete;

    asio::any_io_executor mainExecutor() const;
    asio::any_io_executor coreExecutor() { return core_->executor(); }
    const std::shared_ptr<BridgeHandler>& bridge() const { return bridge_; }
    const std::shared_ptr<StoreManager>& storeManager() const { return storeManager_; }
    // A bridge handler of another session (its own namespace folder).
    std::shared_ptr<BridgeHandler> newSession();
    const std::filesystem::path& root() const { return temp_.path(); }

    // Copies tests/fixtures/apps/<name> to <temp>/Apps/<as> and returns the copy's folder.
    std::filesystem::path installFixtureApp(const std::string& name, const std::string& as = {});

    static ViewConfiguration view(const std::string& id, const std::string& stores = "*",
                                  const std::string& appId = "app");

    // Runs `task` on the core executor while the main loop keeps running; returns its result or
    // rethrows its error.
    template <class T>
    T onCore(Task<T> task) {
        std::optional<T> result;
        std::exception_ptr failure;
        bool done = false;
        asio::co_spawn(coreExecutor(), std::move(task), [&](std::exception_ptr error, T value) {
            postToMain([&, error, value = std::move(value)]() mutable {
                failure = error;
                if (!error) result.emplace(std::move(value));
                done = true;
            });
        });
        if (!runUntil([&] { return done; }, std::chrono::seconds(30))) throw std::runtime_error("core task timed out");
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }
    void onCore(Task<void> task);
    // A store in the harness's namespace; returns its id.
    std::string createStore(const std::string& name, std::vector<std::string> tags = {});

    // The main loop: runs until `condition` holds or `limit` passes; returns whether it holds.
    static bool runUntil(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(15));
    static void runFor(std::chrono::milliseconds duration);

    // Waits until the web view has finished loading a page whose URI starts with `uriPrefix`.
    static bool waitForPage(WebKitWebView* webView, const std::string& uriPrefix = {});
    // Runs `body` as the body of an async function in the page and returns the JSON form of
    // what it returns (null for undefined). Throws std::runtime_error with the page's error.
    static boost::json::value evaluate(WebKitWebView* webView, const std::string& body,
                                       std::chrono::milliseconds limit = std::chrono::seconds(15));

    // The resident memory of the web processes this process started, in MB (from /proc).
    static double webProcessMemoryMB();
    // How many of those web processes are running.
    static int webProcessCount();

    // A toplevel window that shows `widget`, so pages render as they do in the program.
    void show(GtkWidget* widget);

private:
    static void postToMain(std::function<void()> function);

    TempDir temp_;
    std::unique_ptr<CoreExecutor> core_;
    std::shared_ptr<StoreManager> storeManager_;
    std::shared_ptr<BridgeHandler> bridge_;
    std::vector<std::shared_ptr<StoreManager>> otherManagers_;
    std::vector<std::shared_ptr<BridgeHandler>> otherBridges_;
    GtkWindow* window_ = nullptr;
    int sessionCount_ = 0;
};

}  // namespace folivar::test
