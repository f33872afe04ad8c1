/*
 * Creates web views that either join an existing view's process or stand alone, and keeps at most
 * one spare loaded with about:blank. prepareSpare makes it, withOwnProcess hands it out, and the
 * destructor or a terminated process releases it. spare_ owns one reference, and spareReady_ is
 * cleared wherever spare_ is. The spare's signal handlers carry a raw pointer to this object, so
 * they are disconnected before the spare leaves it.
 */
#include "app/content/WebViewSource.h"

#include "app/content/AppFileScheme.h"

#include <utility>

namespace folivar {

WebViewSource::WebViewSource(std::shared_ptr<PageWebData> webData) : webData_(std::move(webData)) {}

WebViewSource::~WebViewSource() { dropSpare(); }

WebKitWebView* WebViewSource::sharingProcessOf(WebKitWebView* related) {
    WebKitUserContentManager* contentManager = webkit_user_content_manager_new();
    // A related web view brings its web context and network session too.
    GObject* webView =
        G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", contentManager, nullptr));
    // The web view keeps its own reference to the manager, so the creator's is dropped.
    g_object_unref(contentManager);
    // A new widget starts with a floating reference; sinking it gives the caller a full one to
    // release.
    return WEBKIT_WEB_VIEW(g_object_ref_sink(webView));
}

WebKitWebView* WebViewSource::withOwnProcess() {
    if (!spare_) return makeWebView();
    WebKitWebView* webView = spare_;
    g_signal_handlers_disconnect_by_data(webView, this);
    spare_ = nullptr;
    spareReady_ = false;
    return webView;
}

void WebViewSource::prepareSpare() {
    if (spare_) return;
    spare_ = makeWebView();
    // Connected before the load starts, so that its finished event is not missed.
    g_signal_connect(spare_, "load-changed", G_CALLBACK(onSpareLoadChanged), this);
    g_signal_connect(spare_, "web-process-terminated", G_CALLBACK(onSpareTerminated), this);
    webkit_web_view_load_uri(spare_, "about:blank");
}

WebKitWebView* WebViewSource::makeWebView() const {
    WebKitWebContext* context = webkit_web_context_get_default();
    AppFileScheme::install(context);
    WebKitUserContentManager* contentManager = webkit_user_content_manager_new();
    GObject* webView = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session",
                                             webData_->session(), "user-content-manager", contentManager, nullptr));
    g_object_unref(contentManager);
    return WEBKIT_WEB_VIEW(g_object_ref_sink(webView));
}

void WebViewSource::dropSpare() {
    if (!spare_) return;
    g_signal_handlers_disconnect_by_data(spare_, this);
    g_object_unref(spare_);
    spare_ = nullptr;
    spareReady_ = false;
}

void WebViewSource::onSpareLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<WebViewSource*>(self)->spareReady_ = true;
}

void WebViewSource::onSpareTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
    auto* source = static_cast<WebViewSource*>(self);
    // Released once WebKit has returned from the signal; the next spare is made when asked.
    WebKitWebView* spare = std::exchange(source->spare_, nullptr);
    // With spare_ already null, a withOwnProcess call made before the idle callback runs gets a
    // new view and not the dead one.
    source->spareReady_ = false;
    g_signal_handlers_disconnect_by_data(spare, source);
    g_idle_add_once([](gpointer webView) { g_object_unref(webView); }, spare);
}

}  // namespace folivar
