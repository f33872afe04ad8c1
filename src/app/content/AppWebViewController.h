#pragma once

#include "app/content/AppScriptMessageHandler.h"
#include "core/bridge/BridgeHandler.h"
#include "core/views/ViewConfiguration.h"
#include "platform/Executor.h"

#include <webkit/webkit.h>

#include <boost/json/object.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace folivar {

// Owns the web view that shows one view's app page, for one bridge handler for its whole life.
//
// Lifecycle:
//   made      create(): nothing built yet
//   loaded    loadView(): web view, page script (document start, top frame) and the "folivar"
//             message handler installed; push registration started; first page loading
//   switched  updateView(): same web view, script, handler; the new view's page loads, and the
//             push registration moves to the new view's id (registered anew, the old removed)
//   gone      destructor: the push callback is unregistered by a task that does not hold the
//             controller; the web view loses its file grant and goes with the controller
//
// Pushes: the bridge sends a subscription's updates only to the callbacks registered under
// the view whose page made the subscription, so the registration always names the view now
// shown. The callback holds the controller weakly and hands each push to the page on the main
// executor. A push sent before a registration completes does not reach the page.
//
// Main thread only; must be owned by a std::shared_ptr.
class AppWebViewController : public std::enable_shared_from_this<AppWebViewController> {
public:
    static std::shared_ptr<AppWebViewController> create(std::shared_ptr<BridgeHandler> bridgeHandler,
                                                        ViewConfiguration viewConfig,
                                                        std::filesystem::path appEntry,
                                                        asio::any_io_executor mainExecutor,
                                                        asio::any_io_executor coreExecutor);
    ~AppWebViewController();
    AppWebViewController(const AppWebViewController&) = delete;
    AppWebViewController& operator=(const AppWebViewController&) = delete;

    // Builds the web view and loads the first page.
    void loadView();
    // Shows another view and entry page in the same web view.
    void updateView(ViewConfiguration viewConfig, std::filesystem::path appEntry);

    // The web view (a GtkWidget); null before loadView().
    WebKitWebView* webView() const { return webView_; }
    const std::shared_ptr<BridgeHandler>& bridgeHandler() const { return bridgeHandler_; }
    const ViewConfiguration& viewConfig() const { return viewConfig_; }
    const std::optional<std::string>& pushCallbackId() const { return pushCallbackId_; }

private:
    AppWebViewController(std::shared_ptr<BridgeHandler> bridgeHandler, ViewConfiguration viewConfig,
                         std::filesystem::path appEntry, asio::any_io_executor mainExecutor,
                         asio::any_io_executor coreExecutor);

    void loadApp();
    void setupPushCallback();
    static Task<void> registerPushCallback(std::weak_ptr<AppWebViewController> weakSelf);
    // The push callback's work: runs on the core executor, hands the message to the page on the
    // main executor and returns once it is handed over.
    static Task<void> deliverPush(std::weak_ptr<AppWebViewController> weakSelf, asio::any_io_executor mainExecutor,
                                  boost::json::object message);
    static Task<void> pushOnMain(std::weak_ptr<AppWebViewController> weakSelf, boost::json::object message);
    void pushToJS(const boost::json::object& message);
    void unregisterPushCallback(std::string callbackId);

    static void onLoadChanged(WebKitWebView* webView, WebKitLoadEvent event, gpointer self);
    static gboolean onLoadFailed(WebKitWebView* webView, WebKitLoadEvent event, gchar* uri, GError* error,
                                 gpointer self);

    std::shared_ptr<BridgeHandler> bridgeHandler_;
    ViewConfiguration viewConfig_;
    std::filesystem::path appEntry_;
    asio::any_io_executor mainExecutor_;
    asio::any_io_executor coreExecutor_;
    WebKitWebView* webView_ = nullptr;
    std::shared_ptr<AppScriptMessageHandler> messageHandler_;
    std::optional<std::string> pushCallbackId_;
    // The navigation under way has committed / has failed.
    bool committed_ = false;
    bool failed_ = false;
};

}  // namespace folivar
