#pragma once

#include "app/content/AppWebViewController.h"
#include "app/content/WebViewSource.h"
#include "core/bridge/BridgeHandler.h"
#include "core/views/ViewConfiguration.h"
#include "platform/Executor.h"

#include <gtkmm/box.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace folivar {

// The widget that shows one view's app: its page, with window.folivar talking to the session's
// bridge handler. Place it where the app belongs and call update() whenever the shown view,
// its entry page or the session's bridge handler may have changed:
//
//   AppWebView web(appState->mainExecutor(), appState->coreExecutor(),
//                  appState->bridgeHandler(), view, manifest.folder / manifest.entry);
//   web.update(appState->bridgeHandler(), otherView, otherEntry);
//
// Update rule: the same view id and bridge handler change nothing (even with another entry
// page); another view id or another bridge handler (a new session) gets a new web view, and the
// old one goes with its page, its grant and its push registration. So the page shown is always
// the one the host loaded for the view now named, whatever the page being left does on its way
// out. A missing entry file shows "App Not Found" with the path. Main thread only.
//
// Web processes: a view of the app shown shares its web process (a switch costs no process
// start) up to `pagesPerProcess` pages, as a process keeps some memory of each page it has
// shown; a view of another app, or of another session, gets one of its own, so a page that
// holds its process (a loop in pagehide, a huge allocation) never keeps another app's view
// waiting. Within an app, a page being left that does not unload has its process ended
// (LeavingWebView), and the view shown, whose page could not come, is loaded afresh in a
// process of its own; so is a view whose process ends for any other reason, once per switch.
//
// Bursts: while the page just asked for has not come (committed or failed), a further switch
// only changes which view is to come next; once it comes, the last view asked for is loaded.
// So however fast views are chosen, one page loads at a time and the last one chosen shows.
class AppWebView : public Gtk::Box {
public:
    static constexpr int pagesPerProcess = 10;

    AppWebView(asio::any_io_executor mainExecutor, asio::any_io_executor coreExecutor,
               std::shared_ptr<BridgeHandler> bridgeHandler, ViewConfiguration viewConfig,
               std::filesystem::path appEntry);
    ~AppWebView() override;

    void update(std::shared_ptr<BridgeHandler> bridgeHandler, ViewConfiguration viewConfig,
                std::filesystem::path appEntry);

    // The controller now in charge (tests look through it at the page and its registration).
    const std::shared_ptr<AppWebViewController>& controller() const { return controller_; }
    // Whether a web process is started ahead for the next view that needs one of its own.
    bool processReady() const { return source_->spareReady(); }

private:
    struct Target {
        std::shared_ptr<BridgeHandler> bridgeHandler;
        ViewConfiguration viewConfig;
        std::filesystem::path appEntry;
    };

    void show(Target target, WebKitWebView* webView);
    // Replaces the controller with one for `target`; `mayShare` lets it share the web process
    // of the page being left when both are of the same app and session.
    void switchTo(Target target, bool mayShare);
    WebKitWebView* webViewFor(const Target& target, bool mayShare);
    void dropController();
    void pageCame();
    void switchToNext();
    void processEnded();

    static void onLoadChanged(WebKitWebView* webView, WebKitLoadEvent event, gpointer self);
    static void onProcessTerminated(WebKitWebView* webView, WebKitWebProcessTerminationReason reason, gpointer self);

    asio::any_io_executor mainExecutor_;
    asio::any_io_executor coreExecutor_;
    std::unique_ptr<WebViewSource> source_;
    std::shared_ptr<AppWebViewController> controller_;
    // The controller's page has come (committed, or failed to load).
    bool pageCame_ = false;
    // How many pages the controller's web process has been given, its own included.
    int pagesInProcess_ = 0;
    // The controller was made again after its process ended, for the view it shows.
    bool reloadedAfterProcessEnd_ = false;
    // The view to load once the controller's page has come.
    std::optional<Target> next_;
};

}  // namespace folivar
