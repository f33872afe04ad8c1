#include "app/settings/AppStoreRowView.h"

#include "app/settings/AppRowParts.h"

#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/image.h>

namespace folivar {

AppStoreRowView::AppStoreRowView(AppStoreRowModel model, const std::shared_ptr<AppIconLoader>& icons)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 12), model_(std::move(model)) {
    set_name("available-row-" + model_.app.id);
    add_css_class("app-row");
    append(*makeIcon(icons));

    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    texts->set_valign(Gtk::Align::CENTER);
    texts->set_hexpand(true);
    texts->append(*appRowParts::makeLabel(model_.app.name, {"heading"}));
    auto* description = Gtk::make_managed<Gtk::Label>(model_.app.description);
    description->set_halign(Gtk::Align::START);
    description->set_xalign(0);
    description->set_wrap(true);
    description->set_lines(2);
    description->set_ellipsize(Pango::EllipsizeMode::END);
    description->set_max_width_chars(60);
    description->add_css_class("caption");
    description->add_css_class("dim-label");
    description->set_name("description-" + model_.app.id);
    texts->append(*description);
    texts->append(*appRowParts::makeLabel(model_.authorText(), {"caption", "dim-label"}));
    append(*texts);
    append(*makeTrailingControl());
}

Gtk::Widget* AppStoreRowView::makeIcon(const std::shared_ptr<AppIconLoader>& icons) {
    auto url = model_.iconURL();
    Glib::RefPtr<Gdk::Texture> texture = url ? icons->texture(std::string(url->buffer())) : nullptr;
    if (!texture) {
        Gtk::Widget* tile = appRowParts::makeIconTile();
        tile->set_name("icon-placeholder-" + model_.app.id);
        return tile;
    }
    // An image of a paintable draws it scaled to fit its pixel size, aspect ratio kept.
    auto* image = Gtk::make_managed<Gtk::Image>();
    image->set(texture);
    image->set_pixel_size(48);
    image->set_valign(Gtk::Align::CENTER);
    image->add_css_class("app-icon-image");
    image->set_overflow(Gtk::Overflow::HIDDEN);
    image->set_name("icon-" + model_.app.id);
    return image;
}

Gtk::Widget* AppStoreRowView::makeTrailingControl() {
    if (model_.isInstalling) return appRowParts::makeProgress(model_.installProgress, AppStoreRowModel::installingText);
    auto* install = Gtk::make_managed<Gtk::Button>(AppStoreRowModel::installTitle);
    install->add_css_class("suggested-action");
    install->set_valign(Gtk::Align::CENTER);
    install->set_name("install-" + model_.app.id);
    install->signal_clicked().connect([onInstall = model_.onInstall] { onInstall(); });
    return install;
}

}  // namespace folivar
