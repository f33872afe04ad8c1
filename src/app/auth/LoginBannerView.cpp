#include "app/auth/LoginBannerView.h"

#include "app/SystemIcon.h"

#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

namespace folivar {

LoginBannerView::LoginBannerView(std::shared_ptr<AppState> appState, OpenURI openURI)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 8), appState_(appState), model_(appState, std::move(openURI)) {
    set_name("login-banner");
    add_css_class("card");
    set_hexpand(true);
    auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    content->set_margin(12);
    content->set_halign(Gtk::Align::FILL);

    auto* heading = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto* cloud = Gtk::make_managed<Gtk::Image>();
    cloud->set_from_icon_name(systemIcon("cloud.fill"));
    cloud->add_css_class("dim-label");
    heading->append(*cloud);
    auto* title = Gtk::make_managed<Gtk::Label>(LoginBannerModel::title);
    title->add_css_class("heading");
    heading->append(*title);
    content->append(*heading);

    auto* caption = Gtk::make_managed<Gtk::Label>(LoginBannerModel::caption);
    caption->add_css_class("caption");
    caption->add_css_class("dim-label");
    caption->set_xalign(0);
    caption->set_wrap(true);
    content->append(*caption);

    auto* signIn = Gtk::make_managed<Gtk::Button>(LoginBannerModel::signInLabel);
    signIn->add_css_class("suggested-action");
    signIn->set_halign(Gtk::Align::START);
    signIn->signal_clicked().connect([this] { appState_->startTask(model_.openLogin()); });
    content->append(*signIn);
    append(*content);
}

}  // namespace folivar
