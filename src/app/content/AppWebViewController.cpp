/*
 * Runs one view's page in a web view it is handed, and ties the page's access to the bridge to the
 * document now committed. Loading prepares a document with a fresh secret, injects that secret
 * through a user script and then starts the load. Each commit retires the previous document, makes
 * the prepared one current if the page is the app's own, and prepares another. Coroutines that
 * register and deliver pushes hop between the main and core executors, and recheck the document's
 * shared `current` flag on the main one before acting. Policy handlers keep foreign pages out of
 * the top frame, and destruction undoes the wiring.
 */
#include "app/content/AppWebViewController.h"

#include "app/OnCore.h"
#include "app/content/AppFileScheme.h"
#include "app/content/ErrorPage.h"
#include "app/content/LeavingWebView.h"
#include "app/content/LoggedURI.h"
#include "app/content/PageScript.h"
#include "app/content/ScriptCall.h"
#include "platform/Log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <system_error>
#include <utility>

namespace folivar {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view controllerLogTag = "AppWebView";

// Completion of the evaluation started in pushToJS. It gets no controller pointer, so it may run
// after the controller has gone. The script's value is owned by the caller and unused, hence the
// unref.
void logPushError(GObject* webView, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(webView), result, &error);
    if (value) g_object_unref(value);
    if (error) {
        log(controllerLogTag, std::string("Push error: ") + error->message);
        g_error_free(error);
    }
}

void logLaunchError(GObject*, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
        log(controllerLogTag, std::string("Failed to open link: ") + (error ? error->message : "unknown error"));
        if (error) g_error_free(error);
    }
}

// The scheme of `uri` in lower case, or empty when it has none.
std::string schemeOf(std::string_view uri) {
    // parse_uri accepts only text with a scheme: "about:blank" gives "about", while "page.html" or
    // malformed text gives the empty string, which matches none of the schemes the policy code
    // allows.
    auto parsed = boost::urls::parse_uri(uri);
    return parsed ? std::string(parsed->scheme()) : std::string();
}

bool isWebScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// A link the user followed (not a script's doing) to a web site.
bool isFollowedWebLink(WebKitNavigationAction* action, const std::string& scheme) {
    // All three conditions are needed: a script that sets the location has no link-click type, and
    // a link clicked by script outside a user gesture has the type but not the gesture.
    return isWebScheme(scheme) && webkit_navigation_action_is_user_gesture(action) &&
           webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
}

// `uri` must not be null. Both callers ensure this, as they first require a web scheme and a null
// URI has an empty one. The launch is asynchronous and its outcome is only logged.
void openInBrowser(const char* uri) {
    g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, logLaunchError, nullptr);
}

// Drops what the bridge keeps for a document that has gone, on the core executor.
void forgetDocument(const std::shared_ptr<BridgeHandler>& bridge, const asio::any_io_executor& coreExecutor,
                    std::string documentId, std::optional<std::string> pushCallbackId) {
    // The closure owns its strings and shares the bridge, so it can run after the document and the
    // controller are gone. The callback id is empty while registration is still under way;
    // registerPushCallback then does the unregistering itself.
    asio::post(coreExecutor, [bridge, documentId = std::move(documentId), pushCallbackId = std::move(pushCallbackId)] {
        if (pushCallbackId) bridge->unregisterPushCallback(*pushCallbackId);
        bridge->dropSubscriptions(documentId);
    });
}

}  // namespace

// Instances must be owned by a shared_ptr, because documentCommitted passes weak_from_this() to
// the push coroutines.
std::shared_ptr<AppWebViewController> AppWebViewController::create(std::shared_ptr<BridgeHandler> bridgeHandler,
                                                                    ViewConfiguration viewConfig, fs::path appEntry,
                                                                    asio::any_io_executor mainExecutor,
                                                                    asio::any_io_executor coreExecutor) {
    return std::shared_ptr<AppWebViewController>(new AppWebViewController(
        std::move(bridgeHandler), std::move(viewConfig), std::move(appEntry), std::move(mainExecutor),
        std::move(coreExecutor)));
}

AppWebViewController::AppWebViewController(std::shared_ptr<BridgeHandler> bridgeHandler, ViewConfiguration viewConfig,
                                           fs::path appEntry, asio::any_io_executor mainExecutor,
                                           asio::any_io_executor coreExecutor)
    : bridgeHandler_(std::move(bridgeHandler)),
      viewConfig_(std::move(viewConfig)),
      appEntry_(std::move(appEntry)),
      mainExecutor_(std::move(mainExecutor)),
      coreExecutor_(std::move(coreExecutor)) {}

// Also runs for a controller that never got a web view: retiring the document copes with that, and
// the rest is skipped.
AppWebViewController::~AppWebViewController() {
    retireDocument();
    if (!webView_) return;
    // The handlers carry a raw `this`, and the web view can outlive this object, so they go before
    // the unloading below can emit anything.
    g_signal_handlers_disconnect_by_data(webView_, this);
    AppFileScheme::revoke(webView_);
    WebKitUserContentManager* contentManager = webkit_web_view_get_user_content_manager(webView_);
    webkit_user_content_manager_unregister_script_message_handler(contentManager, AppScriptMessageHandler::name,
                                                                  nullptr);
    // A reply under way may keep the web view alive for a moment after this: its page is ended
    // rather than left running, hidden and outside any navigation policy.
    webkit_user_content_manager_remove_all_scripts(contentManager);
    LeavingWebView::unload(webView_, viewConfig_.appId, processEnded_);
}

// Call once, after create. The message handler, settings, signals and reply target are all in
// place before loadApp starts the load, so no event or message of the first page is missed.
void AppWebViewController::loadView(WebKitWebView* webView, std::shared_ptr<PageWebData> webData) {
    webView_ = webView;
    webData_ = std::move(webData);
    messageHandler_ = std::make_shared<AppScriptMessageHandler>(bridgeHandler_, mainExecutor_, coreExecutor_);
    messageHandler_->install(webkit_web_view_get_user_content_manager(webView_));
    // Pages never get file:// access; their own files come through AppFileScheme.
    WebKitSettings* settings = webkit_web_view_get_settings(webView_);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // A document restored from the back-forward cache would keep a secret that is no longer
    // current: every document shown is loaded afresh instead.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    g_signal_connect(webView_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(webView_, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(webView_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(webView_, "web-process-terminated", G_CALLBACK(onProcessTerminated), this);

    messageHandler_->setWebView(webView_);
    loadApp();
}

void AppWebViewController::loadApp() {
    // Must precede the load: the script added here is injected at document start, so the first
    // page would otherwise begin without its secret.
    prepareNextDocument();
    std::error_code error;
    // With the error_code overload, a missing or unreadable path yields false instead of throwing,
    // and leads to the error page.
    if (fs::is_regular_file(appEntry_, error)) {
        std::string uri = AppFileScheme::grant(webView_, appEntry_.parent_path(), appEntry_.filename());
        auto parsed = boost::urls::parse_uri(uri);
        // This host is what isAppPage compares against later. If the URI does not parse it stays
        // empty, and then no page counts as the app's.
        appHost_ = parsed ? std::string(parsed->encoded_host()) : std::string();
        webkit_web_view_load_uri(webView_, uri.c_str());
    } else {
        std::string html = ErrorPage::html(appEntry_.string());
        // appHost_ is not set on this path, so the error page commits without a document and its
        // messages are refused.
        webkit_web_view_load_html(webView_, html.c_str(), nullptr);
    }
}

// Replaces the injected script as well as the document, so the next page receives exactly one
// secret, the one held in nextDocument_.
void AppWebViewController::prepareNextDocument() {
    nextDocument_ = PageDocument::make(viewConfig_);
    WebKitUserContentManager* contentManager = webkit_web_view_get_user_content_manager(webView_);
    webkit_user_content_manager_remove_all_scripts(contentManager);
    std::string source = pageScriptForDocument(nextDocument_->secret);
    // Top frame only, so embedded frames are not handed the secret; at document start, so it runs
    // before the page's own scripts. No URL filter is given: a foreign top page would get the
    // script too, but its secret never becomes current.
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(contentManager, script);
    // The content manager keeps its own reference to the script.
    webkit_user_script_unref(script);
}

// Example: the first load is injected with secret A and B is prepared when it commits. On a reload
// the new page carries B, so its commit retires A, makes B current and prepares C. If the
// committed page is not the app's, the prepared document is simply overwritten and none is
// current.
void AppWebViewController::documentCommitted() {
    retireDocument();
    if (isAppPage(webkit_web_view_get_uri(webView_))) {
        document_ = std::move(nextDocument_);
        // Set before the push coroutine starts, as that gives up on a document that is not
        // current.
        document_->current = true;
        messageHandler_->setDocument(document_);
        asio::co_spawn(mainExecutor_, registerPushCallback(weak_from_this(), document_), asio::detached);
    }
    // The committed document holds the secret just used; the one after it gets another.
    prepareNextDocument();
}

// Harmless to repeat: with no document left, it only clears the handler again. The handler itself
// is null until loadView has run.
void AppWebViewController::retireDocument() {
    if (messageHandler_) messageHandler_->setDocument(nullptr);
    if (!document_) return;
    // Coroutines still holding this document see the flag and drop their work, even though the
    // object outlives the reset below.
    document_->current = false;
    forgetDocument(bridgeHandler_, coreExecutor_, document_->id, document_->pushCallbackId);
    document_.reset();
}

bool AppWebViewController::isAppPage(const char* uri) const {
    // Without the empty check, a URI with this scheme and an empty host would match before any
    // grant was made.
    if (!uri || appHost_.empty()) return false;
    auto parsed = boost::urls::parse_uri(uri);
    // The path is not compared, so any page under the granted host counts as the app's, not just
    // the entry page.
    return parsed && parsed->scheme() == AppFileScheme::name && parsed->encoded_host() == appHost_;
}

// Runs on the main executor and leaves it only for the bridge call. `self` is held across that
// wait, so the controller is not destroyed before registration returns; the document can still be
// replaced by another commit meanwhile.
Task<void> AppWebViewController::registerPushCallback(std::weak_ptr<AppWebViewController> weakSelf,
                                                      std::shared_ptr<PageDocument> document) {
    auto self = weakSelf.lock();
    if (!self || !document->current) co_return;
    std::shared_ptr<BridgeHandler> bridge = self->bridgeHandler_;
    asio::any_io_executor mainExecutor = self->mainExecutor_;
    // The controller holds the bridge and the bridge is handed this callback, so strong references
    // here could keep the controller and document alive in a cycle.
    std::weak_ptr<PageDocument> weakDocument = document;
    BridgeHandler::PushCallback callback = [weakSelf, weakDocument, mainExecutor](boost::json::object message) -> Task<void> {
        return deliverPush(weakSelf, weakDocument, mainExecutor, std::move(message));
    };
    // The ids are copied now, on the main executor, so the core executor never reads the document.
    auto registerOnCore = [bridge, callback, viewId = document->viewConfig.id, documentId = document->id] {
        return bridge->registerPushCallback(callback, viewId, documentId);
    };
    std::string callbackId = co_await onCore(self->coreExecutor_, registerOnCore);
    // In this case retireDocument found no callback id to pass on, so the callback has to be
    // unregistered here.
    if (!document->current) {
        // The document went while its callback was being registered.
        asio::post(self->coreExecutor_, [bridge, callbackId] { bridge->unregisterPushCallback(callbackId); });
        co_return;
    }
    // Nothing suspends between the check above and this line, so retireDocument, also on the main
    // thread, sees either no id or the complete one.
    document->pushCallbackId = callbackId;
}

Task<void> AppWebViewController::deliverPush(std::weak_ptr<AppWebViewController> weakSelf,
                                             std::weak_ptr<PageDocument> document, asio::any_io_executor mainExecutor,
                                             boost::json::object message) {
    // Only saves a pointless hop; the check that counts is made in pushOnMain. The caller's wait
    // ends once the script has been handed to WebKit, not when the page has run it.
    if (weakSelf.expired()) co_return;
    co_await asio::co_spawn(mainExecutor, pushOnMain(std::move(weakSelf), std::move(document), std::move(message)),
                            asio::use_awaitable);
}

Task<void> AppWebViewController::pushOnMain(std::weak_ptr<AppWebViewController> weakSelf,
                                            std::weak_ptr<PageDocument> document, boost::json::object message) {
    // Locked and checked on the main executor, where `current` changes, so the document cannot be
    // retired between the check and the push.
    auto self = weakSelf.lock();
    auto target = document.lock();
    if (self && target && target->current) self->pushToJS(message);
    co_return;
}

void AppWebViewController::pushToJS(const boost::json::object& message) {
    auto script = ScriptCall::push(message);
    // A message for which no script could be made is dropped silently.
    if (!script || !webView_) return;
    webkit_web_view_evaluate_javascript(webView_, script->data(), static_cast<gssize>(script->size()), nullptr,
                                        nullptr, nullptr, logPushError, nullptr);
}

void AppWebViewController::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<AppWebViewController*>(data);
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            // Both flags describe one load, so a failure of the previous load does not silence the
            // log of the next.
            self->committed_ = false;
            self->failed_ = false;
            break;
        case WEBKIT_LOAD_COMMITTED:
            self->committed_ = true;
            self->documentCommitted();
            break;
        case WEBKIT_LOAD_FINISHED:
            // WebKit reports a failed load as finished too; only a successful one counts.
            if (!self->failed_) log(controllerLogTag, "Loaded: " + self->viewConfig_.name);
            break;
        default: break;
    }
}

// Only records the fact. AppWebView reads it later from an idle callback to decide on a reload,
// and the destructor passes it on when unloading the web view.
void AppWebViewController::onProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    static_cast<AppWebViewController*>(data)->processEnded_ = true;
}

gboolean AppWebViewController::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* self = static_cast<AppWebViewController*>(data);
    self->failed_ = true;
    // A failure after the commit is not logged here, but failed_ still suppresses the "Loaded"
    // line.
    if (!self->committed_) log(controllerLogTag, std::string("Failed to load: ") + error->message);
    // Handled: WebKit's own error page would replace the page and count as another load.
    return TRUE;
}

gboolean AppWebViewController::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                              WebKitPolicyDecisionType type, gpointer data) {
    // TRUE tells WebKit that the decision has been made here; FALSE leaves it to WebKit's default
    // handling.
    auto* self = static_cast<AppWebViewController*>(data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: self->decideNavigation(decision); return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: decideNewWindow(decision); return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: return self->decideResponse(decision);
    }
    return FALSE;
}

// WebKit does not say here which frame navigates: what only the top frame may not show is
// refused when its response arrives (decideResponse), and a committed document that is not the
// app's page never gets a bridge.
void AppWebViewController::decideNavigation(WebKitPolicyDecision* decision) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Tested first because the app's own scheme is not among those allowed further down.
    if (isAppPage(uri)) {
        webkit_policy_decision_use(decision);
        return;
    }
    std::string scheme = schemeOf(uri ? uri : "");
    // Must come before the general web rule, which would otherwise load the followed link inside
    // the view.
    if (isFollowedWebLink(action, scheme)) {
        openInBrowser(uri);
        webkit_policy_decision_ignore(decision);
        return;
    }
    // What frames of other origins may load: web pages, their data and blob documents, and
    // the empty and srcdoc documents (the error page is one too).
    if (isWebScheme(scheme) || scheme == "data" || scheme == "blob" || scheme == "about") {
        webkit_policy_decision_use(decision);
        return;
    }
    // A file: URI of any kind, or one that does not parse, ends up here.
    log(controllerLogTag, "Refused navigation: " + loggedURI(uri ? uri : ""));
    webkit_policy_decision_ignore(decision);
}

// No request opens a window within the app: a followed web link goes to the browser, and every
// other one is dropped without a log line.
void AppWebViewController::decideNewWindow(WebKitPolicyDecision* decision) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (isFollowedWebLink(action, schemeOf(uri ? uri : ""))) openInBrowser(uri);
    webkit_policy_decision_ignore(decision);
}

bool AppWebViewController::decideResponse(WebKitPolicyDecision* decision) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Frames and subresources are left to WebKit's default handling; only what would become the
    // top document is judged.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return false;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    // The error page is an empty document filled in by the host.
    if (isAppPage(uri) || schemeOf(uri ? uri : "") == "about") return false;
    // Example: a script sends the top frame to an https page. That is no followed link, so
    // decideNavigation lets it through as a frame might need it, and the response is stopped here
    // before it can replace the app's page.
    log(controllerLogTag, "Refused navigation: " + loggedURI(uri ? uri : ""));
    webkit_policy_decision_ignore(decision);
    return true;
}

}  // namespace folivar
