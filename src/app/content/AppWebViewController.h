#pragma once

#include "app/content/AppScriptMessageHandler.h"
#include "app/content/PageDocument.h"
#include "app/content/PageWebData.h"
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

// Owns the web view that shows one view's app page, for one bridge handler and one view for its
// whole life.
//
// Lifecycle:
//   made      create(): nothing built yet
//   loaded    loadView(): the web view given (with the namespace's web data), the "folivar"
//             message handler, the navigation policy; the view's entry page loading
//   gone      destructor: the page shown goes; the web view loses its file grant and its page
//             is unloaded (LeavingWebView): it loads nothing but the empty page, and its web
//             process is ended should the page not unload.
// A switch to another view is another controller with a web view of its own (AppWebView), so
// nothing the page being left does (a navigation started on its way out, a form, a refresh, a
// reload, a javascript: URL) can take the place of the next view's page or keep it off the
// screen.
//
// Documents: the top frame's next document gets a copy of the page script with a fresh secret
// (PageDocument). When a document commits and its address is a page of the app granted, it
// becomes the current document: its messages act with the controller's view, and a push
// callback is registered for its subscriptions alone. So the host's load is the first current
// document, and the page may then go among its app's own pages, each keeping the view.
// Whatever else commits (the error page, anything that got past the policy) has no bridge. A
// document goes when the next one commits and at teardown: from then on its messages are
// refused, its replies and pushes dropped, and the bridge drops its subscriptions and callback.
//
// Navigation policy: the top frame shows only the granted app's pages (and the error page).
// A web link the user follows goes to the desktop's browser and the page stays; every other
// top-level navigation is refused with a log line. Frames may load other origins (they never
// have the document's secret); file: URLs, other schemes and other apps' pages load nowhere.
// New windows open nothing. Back-forward caching is off, so every document shown is a fresh one.
// WebKit runs a javascript: URL in the document that follows it without asking the policy: it
// can only redraw that document, as the page's own script could.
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

    // Takes over `webView` (a new web view of the namespace whose web data is `webData`), sets it
    // up and loads the view's entry page in it.
    void loadView(WebKitWebView* webView, std::shared_ptr<PageWebData> webData);

    // The web view (a GtkWidget); null before loadView().
    WebKitWebView* webView() const { return webView_; }
    const std::shared_ptr<BridgeHandler>& bridgeHandler() const { return bridgeHandler_; }
    const ViewConfiguration& viewConfig() const { return viewConfig_; }
    const std::filesystem::path& appEntry() const { return appEntry_; }
    // Whether the web view's web process has ended (crashed or ended by the host).
    bool processEnded() const { return processEnded_; }
    // The push callback of the current document, once registered.
    std::optional<std::string> pushCallbackId() const {
        return document_ ? document_->pushCallbackId : std::nullopt;
    }

private:
    AppWebViewController(std::shared_ptr<BridgeHandler> bridgeHandler, ViewConfiguration viewConfig,
                         std::filesystem::path appEntry, asio::any_io_executor mainExecutor,
                         asio::any_io_executor coreExecutor);

    void loadApp();
    // Makes the document that the top frame's next load becomes and installs its script.
    void prepareNextDocument();
    void documentCommitted();
    // The current document goes; the bridge forgets its subscriptions and push callback.
    void retireDocument();
    bool isAppPage(const char* uri) const;

    static Task<void> registerPushCallback(std::weak_ptr<AppWebViewController> weakSelf,
                                           std::shared_ptr<PageDocument> document);
    // The push callback's work: runs on the core executor, hands the message to the page on the
    // main executor and returns once it is handed over.
    static Task<void> deliverPush(std::weak_ptr<AppWebViewController> weakSelf, std::weak_ptr<PageDocument> document,
                                  asio::any_io_executor mainExecutor, boost::json::object message);
    static Task<void> pushOnMain(std::weak_ptr<AppWebViewController> weakSelf, std::weak_ptr<PageDocument> document,
                                 boost::json::object message);
    void pushToJS(const boost::json::object& message);

    static void onLoadChanged(WebKitWebView* webView, WebKitLoadEvent event, gpointer self);
    static void onProcessTerminated(WebKitWebView* webView, WebKitWebProcessTerminationReason reason, gpointer self);
    static gboolean onLoadFailed(WebKitWebView* webView, WebKitLoadEvent event, gchar* uri, GError* error,
                                 gpointer self);
    static gboolean onDecidePolicy(WebKitWebView* webView, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
    void decideNavigation(WebKitPolicyDecision* decision);
    static void decideNewWindow(WebKitPolicyDecision* decision);
    // Returns whether the decision was taken (otherwise WebKit's default applies).
    bool decideResponse(WebKitPolicyDecision* decision);

    std::shared_ptr<BridgeHandler> bridgeHandler_;
    const ViewConfiguration viewConfig_;
    const std::filesystem::path appEntry_;
    asio::any_io_executor mainExecutor_;
    asio::any_io_executor coreExecutor_;
    std::shared_ptr<PageWebData> webData_;
    WebKitWebView* webView_ = nullptr;
    std::shared_ptr<AppScriptMessageHandler> messageHandler_;
    // The folder's host under the file scheme while the app's page is granted, else empty.
    std::string appHost_;
    std::shared_ptr<PageDocument> document_;
    std::shared_ptr<PageDocument> nextDocument_;
    // The navigation under way has committed / has failed.
    bool committed_ = false;
    bool failed_ = false;
    bool processEnded_ = false;
};

}  // namespace folivar
