/*
 * Builds the row's widgets once and afterwards changes them in place through update, which stores
 * the new model and derives the texts, names, visibility and progress from it. The constructor
 * ends with the same call, so the first display and later changes take one path.
 */
#include "app/settings/InstalledAppRowView.h"

#include "app/SystemIcon.h"
#include "app/settings/AppRowParts.h"

namespace folivar {

InstalledAppRowView::InstalledAppRowView(InstalledAppRowModel model)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 12),
      model_(std::move(model)),
      badge_(InstalledAppRowModel::updateBadgeText),
      buttons_(Gtk::Orientation::HORIZONTAL, 8),
      progress_(InstalledAppRowModel::updatingText) {
    add_css_class("app-row");
    append(*appRowParts::makeIconTile());

    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    texts->set_valign(Gtk::Align::CENTER);
    // Takes the spare width, which pushes the buttons or the progress to the row's far end.
    texts->set_hexpand(true);
    auto* nameRow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    name_.set_halign(Gtk::Align::START);
    name_.add_css_class("heading");
    nameRow->append(name_);
    badge_.add_css_class("update-available-badge");
    badge_.set_valign(Gtk::Align::CENTER);
    nameRow->append(badge_);
    texts->append(*nameRow);
    version_.set_halign(Gtk::Align::START);
    version_.set_xalign(0);
    version_.add_css_class("caption");
    version_.add_css_class("dim-label");
    texts->append(version_);
    append(*texts);

    buttons_.set_valign(Gtk::Align::CENTER);
    update_.add_css_class("suggested-action");
    // The row's current state decides what a click does, not the one it was made with. The
    // action is copied first: the change it makes hands this row a new state while it runs.
    update_.signal_clicked().connect([this] {
        auto onUpdate = model_.onUpdate;
        // An empty std::function throws when called, so a model whose update button can be clicked
        // needs onUpdate set.
        onUpdate();
    });
    buttons_.append(update_);
    uninstall_.set_icon_name(systemIcon("trash"));
    uninstall_.add_css_class("flat");
    uninstall_.add_css_class("error");
    uninstall_.set_tooltip_text(InstalledAppRowModel::uninstallHelp);
    uninstall_.signal_clicked().connect([this] {
        auto onUninstall = model_.onUninstall;
        onUninstall();
    });
    buttons_.append(uninstall_);
    append(buttons_);
    append(progress_);
    // The argument is a copy of model_, so the move inside update is not a move onto itself.
    update(model_);
}

void InstalledAppRowView::update(InstalledAppRowModel model) {
    model_ = std::move(model);
    // Bound after the move, so it refers to the stored model and not to the emptied parameter.
    const std::string& id = model_.app.id;
    set_name("installed-row-" + id);
    update_.set_name("update-" + id);
    uninstall_.set_name("uninstall-" + id);
    name_.set_text(model_.app.name);
    // With 1.0 installed and 1.1 in the registry, the badge and "Update to v1.1" show. Once
    // isInstalling is set the badge stays, but the buttons give way to the progress.
    badge_.set_visible(model_.updateAvailable());
    version_.set_text(model_.versionText());
    // The box holds both buttons, so this alone decides about the uninstall button.
    buttons_.set_visible(!model_.isInstalling);
    update_.set_visible(model_.showsUpdateButton());
    update_.set_label(model_.updateButtonTitle());
    update_.set_sensitive(model_.updateEnabled);
    progress_.set_visible(model_.isInstalling);
    progress_.setFraction(model_.installProgress);
}

}  // namespace folivar
