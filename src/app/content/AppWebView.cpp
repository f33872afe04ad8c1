#include "app/content/AppWebView.h"

namespace folivar {

AppWebView::AppWebView(asio::any_io_executor mainExecutor, asio::any_io_executor coreExecutor,
                       std::shared_ptr<BridgeHandler> bridgeHandler, ViewConfiguration viewConfig,
                       std::filesystem::path appEntry)
    : Gtk::Box(Gtk::Orientation::VERTICAL),
      mainExecutor_(std::move(mainExecutor)),
      coreExecutor_(std::move(coreExecutor)) {
    makeController(std::move(bridgeHandler), std::move(viewConfig), std::move(appEntry));
}

AppWebView::~AppWebView() { dropController(); }

void AppWebView::update(std::shared_ptr<BridgeHandler> bridgeHandler, ViewConfiguration viewConfig,
                        std::filesystem::path appEntry) {
    if (bridgeHandler != controller_->bridgeHandler()) {
        dropController();
        makeController(std::move(bridgeHandler), std::move(viewConfig), std::move(appEntry));
    } else if (viewConfig.id != controller_->viewConfig().id) {
        controller_->updateView(std::move(viewConfig), std::move(appEntry));
    }
}

void AppWebView::makeController(std::shared_ptr<BridgeHandler> bridgeHandler, ViewConfiguration viewConfig,
                                std::filesystem::path appEntry) {
    controller_ = AppWebViewController::create(std::move(bridgeHandler), std::move(viewConfig), std::move(appEntry),
                                               mainExecutor_, coreExecutor_);
    controller_->loadView();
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
