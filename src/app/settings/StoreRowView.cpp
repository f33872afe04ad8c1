/*
 * Turns one store's values into a card of GTK widgets, once, at construction. StoreRowModel
 * decides the texts and the badge colour, and the code here maps them to labels and CSS classes.
 * No reference to the store or its status is kept and no signal is connected, so showing changed
 * values takes a new row.
 */
#include "app/settings/StoreRowView.h"

#include "app/SystemIcon.h"
#include "app/settings/StoreRowModel.h"

#include <gtkmm/image.h>
#include <gtkmm/label.h>

namespace folivar {

namespace {

// Gray is returned after the switch, so a value outside the enumerators also gets a class. With no
// default branch, compilers can warn when a new colour is not handled.
const char* colourClass(StoreRowModel::BadgeColour colour) {
    switch (colour) {
    case StoreRowModel::BadgeColour::orange:
        return "orange";
    case StoreRowModel::BadgeColour::green:
        return "green";
    case StoreRowModel::BadgeColour::gray:
        break;
    }
    return "gray";
}

// The halign setting places the label in its space and xalign its text within the label; long text
// wraps instead of widening the row. The label is managed, so a caller must append it to a
// container that will own it.
Gtk::Label* makeLabel(const std::string& text, std::initializer_list<const char*> cssClasses) {
    auto* label = Gtk::make_managed<Gtk::Label>(text);
    label->set_halign(Gtk::Align::START);
    label->set_xalign(0);
    label->set_wrap(true);
    for (const char* cssClass : cssClasses) label->add_css_class(cssClass);
    return label;
}

}  // namespace

StoreRowView::StoreRowView(const StoreMetadata& store, std::int64_t itemCount, const StoreSyncStatus& syncStatus)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 6) {
    add_css_class("store-row");
    set_hexpand(true);

    auto* nameLine = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto* folder = Gtk::make_managed<Gtk::Image>();
    folder->set_from_icon_name(systemIcon("folder.fill"));
    folder->add_css_class("accent");
    folder->set_icon_size(Gtk::IconSize::LARGE);
    nameLine->append(*folder);
    auto* name = makeLabel(store.name, {"heading"});
    // The name takes the spare width, which pushes the badge to the right end of the line.
    name->set_hexpand(true);
    nameLine->append(*name);
    if (StoreRowModel::showsLocalOnlyBadge(store)) nameLine->append(*Gtk::make_managed<LocalOnlyBadge>());
    else nameLine->append(*Gtk::make_managed<SyncStatusBadge>(syncStatus));
    append(*nameLine);

    // A store without tags yields nullopt and gets no label, so no empty line or extra spacing
    // appears. The tags "home" and "work" give "#home #work".
    if (auto tags = StoreRowModel::tagsLine(store.tags)) append(*makeLabel(*tags, {"caption", "store-tags"}));
    append(*makeLabel(StoreRowModel::infoLine(itemCount, store.createdAt), {"caption", "dim-label"}));
}

// Three pending changes give the label "3 pending" and the class "orange". The class goes on both
// the badge and its dot, so a style rule can address either.
SyncStatusBadge::SyncStatusBadge(const StoreSyncStatus& status) : Gtk::Box(Gtk::Orientation::HORIZONTAL, 4) {
    const StoreRowModel::SyncBadge badge = StoreRowModel::syncBadge(status);
    add_css_class("badge");
    add_css_class(colourClass(badge.colour));
    set_valign(Gtk::Align::CENTER);
    auto* dot = Gtk::make_managed<Gtk::Box>();
    dot->add_css_class("status-dot");
    dot->add_css_class(colourClass(badge.colour));
    dot->set_valign(Gtk::Align::CENTER);
    append(*dot);
    append(*makeLabel(badge.label, {"caption", "dim-label"}));
}

LocalOnlyBadge::LocalOnlyBadge() : Gtk::Box(Gtk::Orientation::HORIZONTAL, 4) {
    add_css_class("badge");
    add_css_class("secondary");
    // Keeps the badge at its own height when a wrapped name makes the line taller.
    set_valign(Gtk::Align::CENTER);
    auto* laptop = Gtk::make_managed<Gtk::Image>();
    laptop->set_from_icon_name(systemIcon("laptopcomputer"));
    laptop->add_css_class("dim-label");
    append(*laptop);
    append(*makeLabel(StoreRowModel::localOnlyLabel, {"caption", "dim-label"}));
}

}  // namespace folivar
