#pragma once

#include "app/content/AppWebViewController.h"
#include "core/bridge/BridgeHandler.h"
#include "core/views/ViewConfiguration.h"
#include "platform/Executor.h"

#include <gtkmm/box.h>

#include <filesystem>
#include <memory>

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
class AppWebView : public Gtk::Box {
public:
    AppWebView(asio::any_io_executor mainExecutor, asio::any_io_executor coreExecutor,
               std::shared_ptr<BridgeHandler> bridgeHandler, ViewConfiguration viewConfig,
               std::filesystem::path appEntry);
    ~AppWebView() override;

    void update(std::shared_ptr<BridgeHandler> bridgeHandler, ViewConfiguration viewConfig,
                std::filesystem::path appEntry);

    // The controller now in charge (tests look through it at the page and its registration).
    const std::shared_ptr<AppWebViewController>& controller() const { return controller_; }

private:
    // `relatedView`, when given, lends the new web view its web process.
    void makeController(std::shared_ptr<BridgeHandler> bridgeHandler, ViewConfiguration viewConfig,
                        std::filesystem::path appEntry, WebKitWebView* relatedView);
    void dropController();

    asio::any_io_executor mainExecutor_;
    asio::any_io_executor coreExecutor_;
    std::shared_ptr<AppWebViewController> controller_;
};

}  // namespace folivar
