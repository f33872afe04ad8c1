#pragma once

#include "app/content/PageWebData.h"

#include <webkit/webkit.h>

#include <memory>

namespace folivar {

// Makes the web views that one namespace's app pages are shown in, and so decides which web
// process each page runs in: the process of another page (a related web view), or one of its
// own. A web process takes about a second to start, so one is kept started ahead: a spare web
// view holding the empty page, handed to the next page that needs a process of its own and then
// made again once asked.
//
// Each web view has a user content manager of its own. Main thread only.
class WebViewSource {
public:
    explicit WebViewSource(std::shared_ptr<PageWebData> webData);
    ~WebViewSource();
    WebViewSource(const WebViewSource&) = delete;
    WebViewSource& operator=(const WebViewSource&) = delete;

    const std::shared_ptr<PageWebData>& webData() const { return webData_; }

    // A new web view in the web process of `related`, a web view of this namespace. The caller
    // owns the returned reference.
    static WebKitWebView* sharingProcessOf(WebKitWebView* related);
    // A web view with a web process of its own: the spare when there is one, else a new one.
    // The caller owns the returned reference.
    WebKitWebView* withOwnProcess();
    // Whether the spare's process has started and holds the empty page.
    bool spareReady() const { return spare_ && spareReady_; }
    // Starts a spare when there is none.
    void prepareSpare();

private:
    WebKitWebView* makeWebView() const;
    void dropSpare();
    static void onSpareLoadChanged(WebKitWebView* webView, WebKitLoadEvent event, gpointer self);
    static void onSpareTerminated(WebKitWebView* webView, WebKitWebProcessTerminationReason reason, gpointer self);

    std::shared_ptr<PageWebData> webData_;
    WebKitWebView* spare_ = nullptr;
    bool spareReady_ = false;
};

}  // namespace folivar
