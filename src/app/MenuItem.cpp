#include "app/MenuItem.h"

#include "app/SystemIcon.h"

#include <gtkmm/box.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

namespace folivar {

Gtk::Button* makeMenuItem(const char* title, const char* systemImage, MenuItemRole role) {
    auto* button = Gtk::make_managed<Gtk::Button>();
    auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(systemIcon(systemImage));
    content->append(*icon);
    content->append(*Gtk::make_managed<Gtk::Label>(title));
    button->set_child(*content);
    button->set_name(title);
    button->add_css_class("flat");
    // Red text on the menu's own background. libadwaita 1.2 draws a flat "destructive-action"
    // button in white there, which leaves the entry blank on a light popover.
    if (role == MenuItemRole::destructive) button->add_css_class("error");
    return button;
}

}  // namespace folivar
