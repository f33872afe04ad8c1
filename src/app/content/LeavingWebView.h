#pragma once

#include <webkit/webkit.h>

#include <chrono>
#include <string>

namespace folivar {

// The web view of a page being left, until its page has gone.
//
// Its page is unloaded: it loads the empty page, and nothing else. The web view is released
// once the empty page has loaded or its web process has ended. A page that has not unloaded
// after `unloadLimit` holds its web process (a loop on pagehide or when hidden, a long busy
// loop, a huge allocation): that process is ended, with one log line naming the app, so that
// no page sharing it waits any longer and nothing the page holds stays.
//
// Main thread only. Owns itself from unload() until it has released the web view.
class LeavingWebView {
public:
    // As long as WebKit itself waits before it deems a web process unresponsive.
    static constexpr std::chrono::milliseconds unloadLimit{3000};

    // Takes over the caller's reference to `webView`. `appId` names the page's app in the log.
    // A web view whose process has already ended is released at once.
    static void unload(WebKitWebView* webView, std::string appId, bool processEnded);

    LeavingWebView(const LeavingWebView&) = delete;
    LeavingWebView& operator=(const LeavingWebView&) = delete;

private:
    LeavingWebView(WebKitWebView* webView, std::string appId);
    ~LeavingWebView();

    static void onLoadChanged(WebKitWebView* webView, WebKitLoadEvent event, gpointer self);
    static void onProcessTerminated(WebKitWebView* webView, WebKitWebProcessTerminationReason reason, gpointer self);
    static gboolean onUnloadLimit(gpointer self);
    void release();

    WebKitWebView* webView_;
    std::string appId_;
    guint limitTimer_ = 0;
    bool releasing_ = false;
};

}  // namespace folivar
