#include "app/content/LeavingWebView.h"

#include "platform/Log.h"

namespace folivar {

namespace {

// The policy of a page being left: it may unload and load nothing else.
gboolean allowOnlyBlank(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    const char* uri = nullptr;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        uri = webkit_uri_request_get_uri(
            webkit_response_policy_decision_get_request(WEBKIT_RESPONSE_POLICY_DECISION(decision)));
    }
    if (uri && std::string_view(uri) == "about:blank") {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

}  // namespace

void LeavingWebView::unload(WebKitWebView* webView, std::string appId, bool processEnded) {
    // Its policy holds even for whoever else still holds the web view (a reply under way).
    g_signal_connect(webView, "decide-policy", G_CALLBACK(allowOnlyBlank), nullptr);
    if (processEnded) {
        // Loading anything would start a web process for a page nobody shows.
        g_object_unref(webView);
        return;
    }
    new LeavingWebView(webView, std::move(appId));
}

LeavingWebView::LeavingWebView(WebKitWebView* webView, std::string appId)
    : webView_(webView), appId_(std::move(appId)) {
    g_signal_connect(webView_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(webView_, "web-process-terminated", G_CALLBACK(onProcessTerminated), this);
    limitTimer_ = g_timeout_add(static_cast<guint>(unloadLimit.count()), onUnloadLimit, this);
    webkit_web_view_load_uri(webView_, "about:blank");
}

LeavingWebView::~LeavingWebView() { g_object_unref(webView_); }

void LeavingWebView::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<LeavingWebView*>(self)->release();
}

void LeavingWebView::onProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
    static_cast<LeavingWebView*>(self)->release();
}

gboolean LeavingWebView::onUnloadLimit(gpointer self) {
    auto* leaving = static_cast<LeavingWebView*>(self);
    leaving->limitTimer_ = 0;
    log("AppWebView", "Ended the web process of a page that stopped responding: " + leaving->appId_);
    webkit_web_view_terminate_web_process(leaving->webView_);
    leaving->release();
    return G_SOURCE_REMOVE;
}

// Called from the web view's own signals too: the last reference goes once WebKit has returned.
void LeavingWebView::release() {
    if (releasing_) return;
    releasing_ = true;
    if (limitTimer_) g_source_remove(limitTimer_);
    limitTimer_ = 0;
    g_signal_handlers_disconnect_by_data(webView_, this);
    g_idle_add_once([](gpointer self) { delete static_cast<LeavingWebView*>(self); }, this);
}

}  // namespace folivar
