#include "app/ContentView.h"

#include "app/ContentModel.h"
#include "app/SystemIcon.h"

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
    page_.append(pageLabel_);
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
    refresh();
}

void ContentView::setViewId(std::string viewId) {
    viewId_ = std::move(viewId);
    refresh();
}

void ContentView::refresh() {
    auto page = ContentModel::resolve(*appState_, viewId_);
    if (!page) {
        set_visible_child("not-found");
        return;
    }
    pageLabel_.set_text(page->entryURL.string());
    set_visible_child("page");
}

}  // namespace folivar
