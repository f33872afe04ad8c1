#include "app/content/AppWebView.h"

namespace folivar {

AppWebView::AppWebView(asio::any_io_executor mainExecutor, asio::any_io_executor coreExecutor,
                       std::shared_ptr<BridgeHandler> bridgeHandler, ViewConfiguration viewConfig,
                       std::filesystem::path appEntry)
    : Gtk::Box(Gtk::Orientation::VERTICAL),
      mainExecutor_(std::move(mainExecutor)),
      coreExecutor_(std::move(coreExecutor)) {
    makeController(std::move(bridgeHandler), std::move(viewConfig), std::move(appEntry), nullptr);
}

AppWebView::~AppWebView() { dropController(); }

void AppWebView::update(std::shared_ptr<BridgeHandler> bridgeHandler, ViewConfiguration viewConfig,
                        std::filesystem::path appEntry) {
    if (bridgeHandler == controller_->bridgeHandler() && viewConfig.id == controller_->viewConfig().id) return;
    // The page being left runs until its web view goes, and what it starts on its way out (a
    // navigation, a form, a refresh, a javascript: URL) would replace or cancel a load the host
    // started in that same web view: the next view's page gets a web view of its own.
    std::shared_ptr<AppWebViewController> leaving = std::move(controller_);
    gtk_box_remove(gobj(), GTK_WIDGET(leaving->webView()));
    // Within one session the new web view shares the old one's web process, so a switch costs
    // no process start; another session's pages never share a process with this one's.
    WebKitWebView* related = bridgeHandler == leaving->bridgeHandler() ? leaving->webView() : nullptr;
    makeController(std::move(bridgeHandler), std::move(viewConfig), std::move(appEntry), related);
}

void AppWebView::makeController(std::shared_ptr<BridgeHandler> bridgeHandler, ViewConfiguration viewConfig,
                                std::filesystem::path appEntry, WebKitWebView* relatedView) {
    controller_ = AppWebViewController::create(std::move(bridgeHandler), std::move(viewConfig), std::move(appEntry),
                                               mainExecutor_, coreExecutor_);
    controller_->loadView(relatedView);
    GtkWidget* webView = GTK_WIDGET(controller_->webView());
    gtk_widget_set_hexpand(webView, TRUE);
    gtk_widget_set_vexpand(webView, TRUE);
    gtk_box_append(gobj(), webView);
}

void AppWebView::dropController() {
    if (!controller_) return;
    gtk_box_remove(gobj(), GTK_WIDGET(controller_->webView()));
    controller_.reset();
}

}  // namespace folivar
