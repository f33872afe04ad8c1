/*
 * Lays out the welcome screen once and refreshes only what depends on the installed apps. The
 * button sets a flag in the model, and the model's signal leads to followNewViewSheet(), so
 * opening the sheet by the button or by the model takes the same path.
 */
#include "app/WelcomeView.h"

#include "app/SystemIcon.h"

#include <gtkmm/image.h>

namespace folivar {

WelcomeView::WelcomeView(std::shared_ptr<AppState> appState)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 20), appState_(appState), model_(appState), createView_("Create View") {
    set_valign(Gtk::Align::CENTER);
    set_halign(Gtk::Align::CENTER);
    set_hexpand(true);
    set_vexpand(true);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(systemIcon("square.grid.2x2"));
    icon->set_pixel_size(64);
    icon->add_css_class("accent");
    append(*icon);
    auto* title = Gtk::make_managed<Gtk::Label>(WelcomeModel::title);
    title->add_css_class("title-1");
    append(*title);
    message_.add_css_class("dim-label");
    append(message_);
    createView_.add_css_class("suggested-action");
    createView_.add_css_class("pill");
    createView_.set_halign(Gtk::Align::CENTER);
    createView_.signal_clicked().connect([this] { model_.setShowingNewViewSheet(true); });
    append(createView_);
    hint_.add_css_class("caption");
    hint_.add_css_class("dim-label");
    append(hint_);
    // Installing the first app or removing the last one swaps the message, the button and the hint
    // while the screen is open.
    appState->appsChanged().connect(sigc::mem_fun(*this, &WelcomeView::refresh));
    model_.showingNewViewSheetChanged().connect(sigc::mem_fun(*this, &WelcomeView::followNewViewSheet));
    // The signal covers later changes only, so the labels get their first texts here.
    refresh();
}

void WelcomeView::followNewViewSheet() {
    NewViewSheet::follow(newViewSheet_, model_.showingNewViewSheet(), appState_, *this,
                         sigc::mem_fun(model_, &WelcomeModel::setShowingNewViewSheet));
}

void WelcomeView::refresh() {
    message_.set_text(model_.message());
    createView_.set_visible(model_.showsCreateView());
    hint_.set_text(model_.hint());
    // Hidden when empty, because a visible empty label would still take the box's spacing.
    hint_.set_visible(!model_.hint().empty());
}

}  // namespace folivar
