#include "app/settings/SettingsView.h"

#include "app/settings/AppStoreView.h"

#include <gtkmm/label.h>

namespace folivar {

namespace {

Gtk::Label* makePlaceholder(const char* name) {
    auto* label = Gtk::make_managed<Gtk::Label>(name);
    label->set_name(name);
    label->set_halign(Gtk::Align::START);
    return label;
}

}  // namespace

SettingsView::SettingsView(std::shared_ptr<AppState> appState)
    : appState_(std::move(appState)), column_(Gtk::Orientation::VERTICAL, 24) {
    set_name("settings-page");
    set_hexpand(true);
    set_vexpand(true);
    set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    set_overlay_scrolling(false);
    column_.set_margin(24);
    column_.set_halign(Gtk::Align::FILL);
    column_.set_valign(Gtk::Align::START);

    auto* title = Gtk::make_managed<Gtk::Label>("Settings");
    title->add_css_class("title-1");
    title->set_halign(Gtk::Align::START);
    column_.append(*title);
    column_.append(*makeAppsCard());
    column_.append(*makeCard(*makeStoresSection()));
    column_.append(*makeCard(*makeAccountSection()));
    column_.append(*makeCard(*makeDebugSection()));
    set_child(column_);
}

SettingsView::~SettingsView() = default;

Gtk::Widget* SettingsView::makeCard(Gtk::Widget& section) {
    auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
    card->add_css_class("card");
    section.set_margin(12);
    card->append(section);
    return card;
}

Gtk::Widget* SettingsView::makeAppsCard() {
    // The app browser draws its own card.
    return Gtk::make_managed<AppStoreView>(appState_);
}

Gtk::Widget* SettingsView::makeStoresSection() {
    return makePlaceholder("stores-section");
}

Gtk::Widget* SettingsView::makeAccountSection() {
    // Stands in until the account section is built.
    return makePlaceholder("account-section");
}

Gtk::Widget* SettingsView::makeDebugSection() {
    // Stands in until the debug section is built.
    return makePlaceholder("debug-section");
}

}  // namespace folivar
