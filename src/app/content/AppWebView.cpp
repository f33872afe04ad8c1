#include "app/content/AppWebView.h"

#include <glibmm/main.h>

namespace folivar {

AppWebView::AppWebView(asio::any_io_executor mainExecutor, asio::any_io_executor coreExecutor,
                       std::shared_ptr<BridgeHandler> bridgeHandler, ViewConfiguration viewConfig,
                       std::filesystem::path appEntry)
    : Gtk::Box(Gtk::Orientation::VERTICAL),
      mainExecutor_(std::move(mainExecutor)),
      coreExecutor_(std::move(coreExecutor)) {
    Target target{std::move(bridgeHandler), std::move(viewConfig), std::move(appEntry)};
    WebKitWebView* webView = webViewFor(target, false);
    show(std::move(target), webView);
}

AppWebView::~AppWebView() { dropController(); }

void AppWebView::update(std::shared_ptr<BridgeHandler> bridgeHandler, ViewConfiguration viewConfig,
                        std::filesystem::path appEntry) {
    if (bridgeHandler == controller_->bridgeHandler() && viewConfig.id == controller_->viewConfig().id) {
        // The view whose page is coming was chosen again: the one chosen after it is not loaded.
        next_.reset();
        return;
    }
    Target target{std::move(bridgeHandler), std::move(viewConfig), std::move(appEntry)};
    reloadedAfterProcessEnd_ = false;
    if (!pageCame_) {
        next_ = std::move(target);
        return;
    }
    switchTo(std::move(target), true);
}

void AppWebView::switchTo(Target target, bool mayShare) {
    next_.reset();
    // The page being left runs until its web view goes, and what it starts on its way out (a
    // navigation, a form, a refresh, a javascript: URL) would replace or cancel a load the host
    // started in that same web view: the next view's page gets a web view of its own.
    WebKitWebView* webView = webViewFor(target, mayShare);
    dropController();
    show(std::move(target), webView);
}

WebKitWebView* AppWebView::webViewFor(const Target& target, bool mayShare) {
    const auto& leaving = controller_;
    bool sameSession = leaving && leaving->bridgeHandler() == target.bridgeHandler;
    if (!sameSession) {
        // Another session's pages never share a process, nor web data, with this one's.
        source_ = std::make_unique<WebViewSource>(
            PageWebData::forNamespace(target.bridgeHandler->storeManager()->getDataDirectory()));
    }
    bool canShare = mayShare && sameSession && !leaving->processEnded();
    bool sameApp = canShare && leaving->viewConfig().appId == target.viewConfig.appId;
    // A process of its own costs a process start unless the spare is ready. Until it is (in a
    // burst of switches), another app's page too shares the process of the page being left,
    // and waits on it should it hang, as a page of the same app does.
    if ((sameApp && pagesInProcess_ < pagesPerProcess) || (canShare && !source_->spareReady())) {
        ++pagesInProcess_;
        return WebViewSource::sharingProcessOf(leaving->webView());
    }
    pagesInProcess_ = 1;
    return source_->withOwnProcess();
}

void AppWebView::show(Target target, WebKitWebView* webView) {
    pageCame_ = false;
    controller_ = AppWebViewController::create(std::move(target.bridgeHandler), std::move(target.viewConfig),
                                               std::move(target.appEntry), mainExecutor_, coreExecutor_);
    controller_->loadView(webView, source_->webData());
    g_signal_connect(webView, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(webView, "web-process-terminated", G_CALLBACK(onProcessTerminated), this);
    gtk_widget_set_hexpand(GTK_WIDGET(webView), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(webView), TRUE);
    gtk_box_append(gobj(), GTK_WIDGET(webView));
}

void AppWebView::dropController() {
    if (!controller_) return;
    g_signal_handlers_disconnect_by_data(controller_->webView(), this);
    gtk_box_remove(gobj(), GTK_WIDGET(controller_->webView()));
    controller_.reset();
}

void AppWebView::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // A failed load finishes without committing.
    if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) static_cast<AppWebView*>(self)->pageCame();
}

void AppWebView::pageCame() {
    if (pageCame_) return;
    pageCame_ = true;
    // The next view to need a process of its own finds one started.
    source_->prepareSpare();
    // Not from within WebKit's signal: the web view emitting it goes with the switch.
    if (next_) Glib::signal_idle().connect_once(sigc::mem_fun(*this, &AppWebView::switchToNext));
}

void AppWebView::switchToNext() {
    if (next_ && pageCame_) switchTo(std::move(*next_), true);
}

void AppWebView::onProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
    Glib::signal_idle().connect_once(sigc::mem_fun(*static_cast<AppWebView*>(self), &AppWebView::processEnded));
}

void AppWebView::processEnded() {
    if (!controller_->processEnded()) return;
    if (next_) {
        switchTo(std::move(*next_), false);
        return;
    }
    // A page that takes its own process down every time is not loaded again and again.
    if (reloadedAfterProcessEnd_) return;
    reloadedAfterProcessEnd_ = true;
    const auto& shown = *controller_;
    switchTo(Target{shown.bridgeHandler(), shown.viewConfig(), shown.appEntry()}, false);
}

}  // namespace folivar
