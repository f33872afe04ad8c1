/*
 * Builds the widgets of one row once and from then on only rewrites their contents from the latest
 * row model. The constructor ends in the same update that later states go through, so both paths
 * show a state alike. The icon is refreshed separately as well, because its image can arrive from
 * the shared loader without any new row state. The click handler reads the stored model, so a
 * state must be stored before it can act.
 */
#include "app/settings/AppStoreRowView.h"

#include "app/settings/AppRowParts.h"

#include <gtkmm/image.h>

namespace folivar {

AppStoreRowView::AppStoreRowView(AppStoreRowModel model, std::shared_ptr<AppIconLoader> icons)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 12),
      model_(std::move(model)),
      icons_(std::move(icons)),
      install_(AppStoreRowModel::installTitle),
      progress_(AppStoreRowModel::installingText) {
    add_css_class("app-row");
    iconSlot_.set_valign(Gtk::Align::CENTER);
    append(iconSlot_);

    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    texts->set_valign(Gtk::Align::CENTER);
    texts->set_hexpand(true);
    for (Gtk::Label* label : {&name_, &description_, &author_}) {
        label->set_halign(Gtk::Align::START);
        label->set_xalign(0);
        texts->append(*label);
    }
    name_.add_css_class("heading");
    // Wrapping, the limit of two lines and the ellipsis work together: a long description takes
    // two lines and is then cut off.
    description_.set_wrap(true);
    description_.set_lines(2);
    description_.set_ellipsize(Pango::EllipsizeMode::END);
    description_.set_max_width_chars(60);
    description_.add_css_class("caption");
    description_.add_css_class("dim-label");
    author_.add_css_class("caption");
    author_.add_css_class("dim-label");
    append(*texts);

    install_.add_css_class("suggested-action");
    install_.set_valign(Gtk::Align::CENTER);
    // The row's current state decides what a click does, not the one it was made with. The
    // action is copied first: the change it makes hands this row a new state while it runs.
    install_.signal_clicked().connect([this] {
        auto onInstall = model_.onInstall;
        onInstall();
    });
    append(install_);
    append(progress_);
    // Passes a copy of the stored model, so the move inside update does not assign model_ to
    // itself.
    update(model_);
}

void AppStoreRowView::update(AppStoreRowModel model) {
    model_ = std::move(model);
    // Refers into model_, so it has to be taken after the move above; the names set below follow
    // the new app.
    const std::string& id = model_.app.id;
    set_name("available-row-" + id);
    description_.set_name("description-" + id);
    install_.set_name("install-" + id);
    name_.set_text(model_.app.name);
    description_.set_text(model_.app.description);
    author_.set_text(model_.authorText());
    // The button and the progress share one place in the row, and isInstalling shows exactly one
    // of them.
    install_.set_visible(!model_.isInstalling);
    install_.set_sensitive(model_.installEnabled);
    progress_.set_visible(model_.isInstalling);
    progress_.setFraction(model_.installProgress);
    refreshIcon();
}

void AppStoreRowView::refreshIcon() {
    auto url = model_.iconURL();
    std::string address = url ? std::string(url->buffer()) : std::string();
    // Asks the loader anew on each call. A null texture selects the placeholder, and a later call
    // with the same address may find the image.
    Glib::RefPtr<Gdk::Texture> texture = url ? icons_->texture(address) : nullptr;
    const bool showsImage = texture != nullptr;
    // The first call has no child yet. Without that check, an app without an address would match
    // the initial fields (empty address, no image) and never get its placeholder. When an image
    // arrives, the address stays equal but showsImage goes from false to true, so the slot is
    // rebuilt.
    if (iconSlot_.get_first_child() && address == shownIconURL_ && showsImage == showsIconImage_) return;
    shownIconURL_ = address;
    showsIconImage_ = showsImage;
    if (auto* old = iconSlot_.get_first_child()) iconSlot_.remove(*old);
    if (!texture) {
        Gtk::Widget* tile = appRowParts::makeIconTile();
        tile->set_name("icon-placeholder-" + model_.app.id);
        iconSlot_.append(*tile);
        return;
    }
    // An image of a paintable draws it scaled to fit its pixel size, aspect ratio kept.
    auto* image = Gtk::make_managed<Gtk::Image>();
    image->set(texture);
    image->set_pixel_size(48);
    image->set_valign(Gtk::Align::CENTER);
    image->add_css_class("app-icon-image");
    image->set_overflow(Gtk::Overflow::HIDDEN);
    image->set_name("icon-" + model_.app.id);
    iconSlot_.append(*image);
}

}  // namespace folivar
