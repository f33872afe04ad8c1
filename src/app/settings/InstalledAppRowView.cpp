#include "app/settings/InstalledAppRowView.h"

#include "app/SystemIcon.h"
#include "app/settings/AppRowParts.h"

#include <gtkmm/button.h>
#include <gtkmm/label.h>

namespace folivar {

InstalledAppRowView::InstalledAppRowView(InstalledAppRowModel model)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 12), model_(std::move(model)) {
    set_name("installed-row-" + model_.app.id);
    add_css_class("app-row");
    append(*appRowParts::makeIconTile());

    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    texts->set_valign(Gtk::Align::CENTER);
    auto* nameRow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    nameRow->append(*appRowParts::makeLabel(model_.app.name, {"heading"}));
    if (model_.updateAvailable()) {
        auto* badge = Gtk::make_managed<Gtk::Label>(InstalledAppRowModel::updateBadgeText);
        badge->add_css_class("update-available-badge");
        badge->set_valign(Gtk::Align::CENTER);
        nameRow->append(*badge);
    }
    texts->append(*nameRow);
    texts->append(*appRowParts::makeLabel(model_.versionText(), {"caption", "dim-label"}));
    texts->set_hexpand(true);
    append(*texts);
    append(*makeTrailingControls());
}

Gtk::Widget* InstalledAppRowView::makeTrailingControls() {
    if (model_.isInstalling) return appRowParts::makeProgress(model_.installProgress, InstalledAppRowModel::updatingText);
    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    buttons->set_valign(Gtk::Align::CENTER);
    if (model_.showsUpdateButton()) {
        auto* update = Gtk::make_managed<Gtk::Button>(model_.updateButtonTitle());
        update->add_css_class("suggested-action");
        update->set_name("update-" + model_.app.id);
        update->signal_clicked().connect([onUpdate = model_.onUpdate] { onUpdate(); });
        buttons->append(*update);
    }
    auto* uninstall = Gtk::make_managed<Gtk::Button>();
    uninstall->set_icon_name(systemIcon("trash"));
    uninstall->add_css_class("flat");
    uninstall->add_css_class("error");
    uninstall->set_tooltip_text(InstalledAppRowModel::uninstallHelp);
    uninstall->set_name("uninstall-" + model_.app.id);
    uninstall->signal_clicked().connect([onUninstall = model_.onUninstall] { onUninstall(); });
    buttons->append(*uninstall);
    return buttons;
}

}  // namespace folivar
