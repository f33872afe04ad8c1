#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>

namespace folivar {

// The 80-point progress bar over a caption that an app row shows in place of its buttons while
// its app installs. Kept by the row and updated in place, so progress reports move the bar and
// touch nothing else.
class AppRowProgress : public Gtk::Box {
public:
    explicit AppRowProgress(const char* caption);

    void setFraction(double fraction) { bar_.set_fraction(fraction); }
    double fraction() const { return bar_.get_fraction(); }

private:
    Gtk::ProgressBar bar_;
    Gtk::Label caption_;
};

}  // namespace folivar
