#include "app/ContentView.h"

#include "app/ContentModel.h"
#include "app/SystemIcon.h"

#include <glibmm/main.h>
#include <gtkmm/image.h>

namespace folivar {

namespace {

Gtk::Label* makeLabel(const std::string& text, std::initializer_list<const char*> cssClasses) {
    auto* label = Gtk::make_managed<Gtk::Label>(text);
    for (const char* cssClass : cssClasses) label->add_css_class(cssClass);
    return label;
}

}  // namespace

ContentView::ContentView(std::shared_ptr<AppState> appState, std::string viewId)
    : appState_(std::move(appState)), viewId_(std::move(viewId)), page_(Gtk::Orientation::VERTICAL),
      notFound_(Gtk::Orientation::VERTICAL, 6) {
    page_.set_name("app-page");
    notFound_.set_valign(Gtk::Align::CENTER);
    notFound_.set_halign(Gtk::Align::CENTER);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(systemIcon("exclamationmark.triangle"));
    icon->set_pixel_size(48);
    icon->add_css_class("dim-label");
    notFound_.append(*icon);
    notFound_.append(*makeLabel(ContentModel::notFoundTitle, {"heading"}));
    notFound_.append(*makeLabel(ContentModel::notFoundMessage, {"dim-label"}));
    add(page_, "page");
    add(notFound_, "not-found");
    set_hexpand(true);
    set_vexpand(true);
    appState_->viewsChanged().connect(sigc::mem_fun(*this, &ContentView::refresh));
    appState_->appsChanged().connect(sigc::mem_fun(*this, &ContentView::refresh));
    // A sign-in or sign-out replaces the session's bridge handler even when its views cannot
    // be read again.
    appState_->currentUserChanged().connect(sigc::mem_fun(*this, &ContentView::refresh));
    refresh();
}

void ContentView::setViewId(std::string viewId) {
    viewId_ = std::move(viewId);
    refresh();
}

void ContentView::refresh() {
    auto page = ContentModel::resolve(*appState_, viewId_);
    const auto& bridgeHandler = appState_->bridgeHandler();
    // Without a session (its store registry could not be opened) no page could reach its data.
    if (!page || !bridgeHandler) {
        set_visible_child("not-found");
        // The page ends with its grant, subscriptions and push registration; the next page
        // that resolves is loaded afresh (an app installed again shows its new version).
        dropWebView();
        return;
    }
    set_visible_child("page");
    if (webView_) {
        webView_->update(bridgeHandler, page->view, page->entryURL);
    } else if (!webViewScheduled_) {
        // The first web view starts WebKit's helper processes, which holds the main thread for
        // a few hundred milliseconds: it is made once the window has drawn the rest of this
        // screen (an idle below the redraw priority), not inside the change that showed it.
        webViewScheduled_ = true;
        Glib::signal_idle().connect_once(sigc::mem_fun(*this, &ContentView::makeWebView), Glib::PRIORITY_DEFAULT_IDLE);
    }
}

void ContentView::dropWebView() {
    if (!webView_) return;
    page_.remove(*webView_);
    webView_.reset();
}

void ContentView::makeWebView() {
    webViewScheduled_ = false;
    // The view, its app or the session may have changed since: the page is resolved again.
    auto page = ContentModel::resolve(*appState_, viewId_);
    const auto& bridgeHandler = appState_->bridgeHandler();
    if (!page || !bridgeHandler || webView_) return;
    webView_ = std::make_unique<AppWebView>(appState_->mainExecutor(), appState_->coreExecutor(), bridgeHandler,
                                            page->view, page->entryURL);
    webView_->set_hexpand(true);
    webView_->set_vexpand(true);
    page_.append(*webView_);
}

}  // namespace folivar
