/*
 * Builds one row of widgets from an invite's data and reports a click on its button through a
 * callback. The constructor does all the work, and the row keeps no link to the model, so a change
 * in the accepting state shows only in a row built anew. The child widgets are managed and go with
 * the row that contains them.
 */
#include "app/auth/PendingInviteRow.h"


#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stylecontext.h>

namespace folivar {

namespace {

// The row's accent tint has no Adwaita style class of its own.
void addRowStyleOnce() {
    // The provider applies to the whole display, so the first row adds it for all later ones.
    // Without the flag every new row would add another copy of the same rule.
    static bool added = false;
    if (added) return;
    added = true;
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data(".pending-invite { background-color: alpha(@accent_bg_color, 0.1); border-radius: 6px; }");
    Gtk::StyleContext::add_provider_for_display(Gdk::Display::get_default(), provider,
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

PendingInviteRow::PendingInviteRow(const AccountSectionModel::InviteRow& row, std::function<void()> onAccept)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 8), onAccept_(std::move(onAccept)) {
    addRowStyleOnce();
    add_css_class("pending-invite");
    set_name("invite-" + row.invite.id);
    set_valign(Gtk::Align::CENTER);

    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    texts->set_margin(8);
    texts->set_hexpand(true);
    auto* title = Gtk::make_managed<Gtk::Label>(row.title);
    title->set_xalign(0);
    title->set_single_line_mode(true);
    title->set_ellipsize(Pango::EllipsizeMode::END);
    texts->append(*title);
    auto* detail = Gtk::make_managed<Gtk::Label>(row.detail);
    detail->set_xalign(0);
    detail->add_css_class("caption");
    detail->add_css_class("dim-label");
    texts->append(*detail);
    append(*texts);

    auto* accept = Gtk::make_managed<Gtk::Button>();
    accept->add_css_class("suggested-action");
    accept->set_valign(Gtk::Align::CENTER);
    accept->set_margin_end(8);
    // An insensitive button emits no clicked signal, so a row built as accepting cannot call
    // onAccept_ again.
    if (row.isAccepting) {
        auto* spinner = Gtk::make_managed<Gtk::Spinner>();
        spinner->start();
        accept->set_child(*spinner);
        accept->set_sensitive(false);
    } else {
        accept->set_label("Accept");
    }
    accept->signal_clicked().connect([this] { onAccept_(); });
    append(*accept);
}

}  // namespace folivar
