#include "app/content/AppWebViewController.h"

#include "app/OnCore.h"
#include "app/content/AppFileScheme.h"
#include "app/content/ErrorPage.h"
#include "app/content/PageScript.h"
#include "app/content/ScriptCall.h"
#include "platform/Log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <system_error>
#include <utility>

namespace folivar {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view logTag = "AppWebView";

void logPushError(GObject* webView, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(webView), result, &error);
    if (value) g_object_unref(value);
    if (error) {
        log(logTag, std::string("Push error: ") + error->message);
        g_error_free(error);
    }
}

}  // namespace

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

AppWebViewController::~AppWebViewController() {
    if (pushCallbackId_) unregisterPushCallback(*pushCallbackId_);
    if (!webView_) return;
    g_signal_handlers_disconnect_by_data(webView_, this);
    AppFileScheme::revoke(webView_);
    webkit_user_content_manager_unregister_script_message_handler(
        webkit_web_view_get_user_content_manager(webView_), AppScriptMessageHandler::name, nullptr);
    g_object_unref(webView_);
}

void AppWebViewController::loadView() {
    messageHandler_ = std::make_shared<AppScriptMessageHandler>(bridgeHandler_, viewConfig_, mainExecutor_,
                                                                coreExecutor_);
    WebKitUserContentManager* contentManager = webkit_user_content_manager_new();
    messageHandler_->install(contentManager);

    std::string source(pageScriptSource());
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(contentManager, script);
    webkit_user_script_unref(script);

    WebKitWebContext* context = webkit_web_context_get_default();
    AppFileScheme::install(context);
    webView_ = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                              "user-content-manager", contentManager, nullptr)));
    g_object_unref(contentManager);
    // Pages never get file:// access; their own files come through AppFileScheme.
    WebKitSettings* settings = webkit_web_view_get_settings(webView_);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    g_signal_connect(webView_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(webView_, "load-failed", G_CALLBACK(onLoadFailed), this);

    messageHandler_->setWebView(webView_);
    setupPushCallback();
    loadApp();
}

void AppWebViewController::updateView(ViewConfiguration viewConfig, fs::path appEntry) {
    bool otherView = viewConfig.id != viewConfig_.id;
    viewConfig_ = std::move(viewConfig);
    appEntry_ = std::move(appEntry);
    messageHandler_->setViewConfig(viewConfig_);
    if (otherView) setupPushCallback();
    loadApp();
}

void AppWebViewController::loadApp() {
    std::error_code error;
    if (fs::is_regular_file(appEntry_, error)) {
        std::string uri = AppFileScheme::grant(webView_, appEntry_.parent_path(), appEntry_.filename());
        webkit_web_view_load_uri(webView_, uri.c_str());
    } else {
        AppFileScheme::revoke(webView_);
        std::string html = ErrorPage::html(appEntry_.string());
        webkit_web_view_load_html(webView_, html.c_str(), nullptr);
    }
}

void AppWebViewController::setupPushCallback() {
    asio::co_spawn(mainExecutor_, registerPushCallback(weak_from_this()), asio::detached);
}

Task<void> AppWebViewController::registerPushCallback(std::weak_ptr<AppWebViewController> weakSelf) {
    auto self = weakSelf.lock();
    if (!self) co_return;
    std::string viewId = self->viewConfig_.id;
    std::shared_ptr<BridgeHandler> bridge = self->bridgeHandler_;
    asio::any_io_executor mainExecutor = self->mainExecutor_;
    BridgeHandler::PushCallback callback = [weakSelf, mainExecutor](boost::json::object message) -> Task<void> {
        return deliverPush(weakSelf, mainExecutor, std::move(message));
    };
    auto registerOnCore = [bridge, callback, viewId] { return bridge->registerPushCallback(callback, viewId); };
    std::string callbackId = co_await onCore(self->coreExecutor_, registerOnCore);
    if (self->viewConfig_.id != viewId) {
        // The view changed meanwhile; the registration started for the new one replaces this.
        self->unregisterPushCallback(callbackId);
        co_return;
    }
    if (auto previous = std::exchange(self->pushCallbackId_, callbackId)) self->unregisterPushCallback(*previous);
}

Task<void> AppWebViewController::deliverPush(std::weak_ptr<AppWebViewController> weakSelf,
                                             asio::any_io_executor mainExecutor, boost::json::object message) {
    if (weakSelf.expired()) co_return;
    co_await asio::co_spawn(mainExecutor, pushOnMain(std::move(weakSelf), std::move(message)), asio::use_awaitable);
}

Task<void> AppWebViewController::pushOnMain(std::weak_ptr<AppWebViewController> weakSelf, boost::json::object message) {
    if (auto self = weakSelf.lock()) self->pushToJS(message);
    co_return;
}

void AppWebViewController::pushToJS(const boost::json::object& message) {
    auto script = ScriptCall::push(message);
    if (!script || !webView_) return;
    webkit_web_view_evaluate_javascript(webView_, script->data(), static_cast<gssize>(script->size()), nullptr,
                                        nullptr, nullptr, logPushError, nullptr);
}

void AppWebViewController::unregisterPushCallback(std::string callbackId) {
    asio::post(coreExecutor_, [bridge = bridgeHandler_, callbackId = std::move(callbackId)] {
        bridge->unregisterPushCallback(callbackId);
    });
}

void AppWebViewController::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<AppWebViewController*>(data);
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            self->committed_ = false;
            self->failed_ = false;
            break;
        case WEBKIT_LOAD_COMMITTED: self->committed_ = true; break;
        case WEBKIT_LOAD_FINISHED:
            // WebKit reports a failed load as finished too; only a successful one counts.
            if (!self->failed_) log(logTag, "Loaded: " + self->viewConfig_.name);
            break;
        default: break;
    }
}

gboolean AppWebViewController::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* self = static_cast<AppWebViewController*>(data);
    self->failed_ = true;
    if (!self->committed_) log(logTag, std::string("Failed to load: ") + error->message);
    // Handled: WebKit's own error page would replace the page and count as another load.
    return TRUE;
}

}  // namespace folivar
