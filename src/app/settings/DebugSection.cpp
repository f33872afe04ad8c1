/*
 * Builds the header button and the rows once, in the constructor; after that only the expansion
 * changes. A click on the header toggles the model, the model's signal calls showExpansion, and
 * that sets the chevron and the revealer from the model. The row texts are read a single time and
 * stay as they were at construction.
 */
#include "app/settings/DebugSection.h"

#include "app/SystemIcon.h"

#include <gtkmm/label.h>

namespace folivar {

namespace {

Gtk::Label* makeRowText(const std::string& text) {
    auto* label = Gtk::make_managed<Gtk::Label>(text);
    label->set_xalign(0);
    label->set_selectable(true);
    label->add_css_class("monospace");
    label->add_css_class("body");
    return label;
}

Gtk::Widget* makeRow(const DebugRow& row) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    box->set_valign(Gtk::Align::START);
    auto* label = makeRowText(row.label);
    // At least 60 pixels wide, so the values line up as long as no label needs more; -1 leaves the
    // height to the text.
    label->set_size_request(60, -1);
    label->set_valign(Gtk::Align::START);
    label->add_css_class("dim-label");
    box->append(*label);
    auto* value = makeRowText(row.value);
    value->set_valign(Gtk::Align::START);
    value->set_hexpand(true);
    value->set_wrap(true);
    // An endpoint offers few word breaks, so lines may break between any two characters; otherwise
    // a long one would force a wide row.
    value->set_wrap_mode(Pango::WrapMode::CHAR);
    box->append(*value);
    return box;
}

}  // namespace

DebugSection::DebugSection() : Gtk::Box(Gtk::Orientation::VERTICAL, 12) {
    set_name("debug-section");
    auto* headerRow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL);
    headerRow->set_valign(Gtk::Align::CENTER);
    auto* title = Gtk::make_managed<Gtk::Label>(DebugSectionModel::title);
    title->add_css_class("title-2");
    title->set_hexpand(true);
    title->set_xalign(0);
    headerRow->append(*title);
    chevron_.add_css_class("dim-label");
    headerRow->append(chevron_);
    header_.set_child(*headerRow);
    header_.add_css_class("flat");
    header_.signal_clicked().connect([this] { model_.toggle(); });
    append(header_);

    auto* rows = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    for (const DebugRow& row : model_.rows()) rows->append(*makeRow(row));
    rows_.set_child(*rows);
    rows_.set_transition_type(Gtk::RevealerTransitionType::SLIDE_DOWN);
    append(rows_);

    model_.isExpandedChanged().connect(sigc::mem_fun(*this, &DebugSection::showExpansion));
    // The signal comes only with a toggle, so the first, collapsed state is drawn by hand; without
    // this the chevron has no icon until the first click.
    showExpansion();
}

void DebugSection::showExpansion() {
    chevron_.set_from_icon_name(systemIcon(model_.chevron()));
    chevron_.set_name(model_.chevron());
    rows_.set_reveal_child(model_.isExpanded());
}

}  // namespace folivar
