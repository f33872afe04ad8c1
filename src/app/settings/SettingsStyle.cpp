/*
 * Registers one style sheet for the default display, a single time per process, so callers may
 * repeat the call. Its colour rules apply to pairs of classes, such as badge with green, so a
 * widget needs both to be tinted.
 */
#include "app/settings/SettingsStyle.h"

#include <gdkmm/display.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>

namespace folivar {

namespace {

// The @ names are looked up in the active theme. A dot of 8 by 8 pixels with a radius of 4 is a
// full circle.
constexpr const char* css = R"(
.store-row { background-color: @view_bg_color; border-radius: 8px; padding: 12px; }
.store-tags { color: alpha(@accent_color, 0.8); }
.badge { border-radius: 12px; padding: 4px 8px; }
.role-badge { border-radius: 8px; padding: 4px 8px; font-weight: 500; }
.status-dot { min-width: 8px; min-height: 8px; border-radius: 4px; }
.badge.orange, .role-badge.orange { background-color: alpha(@orange_3, 0.15); }
.badge.green, .role-badge.green { background-color: alpha(@green_4, 0.15); }
.badge.gray, .role-badge.gray, .badge.secondary { background-color: alpha(@dark_1, 0.15); }
.role-badge.purple { background-color: alpha(@purple_3, 0.15); color: @purple_4; }
.role-badge.blue { background-color: alpha(@blue_3, 0.15); color: @blue_4; }
.role-badge.green { color: @green_5; }
.role-badge.gray { color: @dark_1; }
.status-dot.orange { background-color: @orange_3; }
.status-dot.green { background-color: @green_4; }
.status-dot.gray { background-color: @dark_1; }
.form-error { color: @error_color; }
)";

}  // namespace

void installSettingsStyle() {
    static bool installed = false;
    // Without this each call would stack another provider with the same rules.
    if (installed) return;
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data(css);
    // Needs an open display, so GTK must be initialised before the first call. Application
    // priority ranks above the theme and below the user's own style sheet.
    Gtk::StyleContext::add_provider_for_display(Gdk::Display::get_default(), provider,
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    installed = true;
}

}  // namespace folivar
