/*
 * Builds the small widgets that app rows are put together from, and the style sheet for them. The
 * widgets are managed, so the container they are added to owns them. The tile gets its tint and
 * rounded corners only after installStyles has run.
 */
#include "app/settings/AppRowParts.h"

#include "app/SystemIcon.h"

#include <gdkmm/display.h>
#include <gtkmm/box.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/stylecontext.h>

namespace folivar::appRowParts {

Gtk::Widget* makeIconTile() {
    auto* tile = Gtk::make_managed<Gtk::Box>();
    // A size request is a minimum; the settings below keep the tile from growing past it.
    tile->set_size_request(48, 48);
    // Set explicitly, so the centred symbol's expansion does not widen the tile.
    tile->set_hexpand(false);
    tile->set_vexpand(false);
    tile->set_valign(Gtk::Align::CENTER);
    tile->add_css_class("app-icon-tile");
    auto* symbol = Gtk::make_managed<Gtk::Image>();
    symbol->set_from_icon_name(systemIcon("square.grid.2x2"));
    symbol->add_css_class("accent");
    // Expansion gives the symbol the whole tile to sit in, and the centre alignment then places it
    // in the middle.
    symbol->set_hexpand(true);
    symbol->set_vexpand(true);
    symbol->set_halign(Gtk::Align::CENTER);
    symbol->set_valign(Gtk::Align::CENTER);
    tile->append(*symbol);
    return tile;
}

Gtk::Widget* makeLabel(const std::string& text, std::initializer_list<const char*> cssClasses) {
    auto* label = Gtk::make_managed<Gtk::Label>(text);
    label->set_halign(Gtk::Align::START);
    // Alignment within the label itself, for when it is wider than its text.
    label->set_xalign(0);
    for (const char* cssClass : cssClasses) label->add_css_class(cssClass);
    return label;
}

// Call it once GTK has opened a display, since the provider is attached to the default one. Later
// calls return early, so the provider is not added twice.
void installStyles() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data(R"(
        .app-browser { background-color: @card_bg_color; border-radius: 10px; padding: 12px; }
        .app-row { background-color: @view_bg_color; border-radius: 8px; padding: 8px; }
        .app-icon-tile { background-color: alpha(@accent_bg_color, 0.2); border-radius: 8px; }
        .app-icon-image { border-radius: 8px; }
        .update-available-badge { background-color: #ff7800; color: white; border-radius: 4px;
                                  padding: 2px 6px; font-size: smaller; }
        .app-search-box { background-color: @view_bg_color; border-radius: 6px; padding: 4px 8px; }
        .app-search-box entry { background: none; box-shadow: none; min-height: 0; }
    )");
    // Application priority puts these rules above the theme's and below the user's own style
    // sheet.
    Gtk::StyleContext::add_provider_for_display(Gdk::Display::get_default(), provider,
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace folivar::appRowParts
