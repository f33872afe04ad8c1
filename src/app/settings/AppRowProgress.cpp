/*
 * Stacks the bar over the caption, 4 pixels apart; both are members and live as long as the box.
 */
#include "app/settings/AppRowProgress.h"

namespace folivar {

AppRowProgress::AppRowProgress(const char* caption) : Gtk::Box(Gtk::Orientation::VERTICAL, 4), caption_(caption) {
    set_valign(Gtk::Align::CENTER);
    bar_.set_size_request(80, -1);
    bar_.set_name("row-progress");
    append(bar_);
    caption_.add_css_class("caption");
    caption_.add_css_class("dim-label");
    append(caption_);
}

}  // namespace folivar
