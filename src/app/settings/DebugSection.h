#pragma once

#include "app/settings/DebugSectionModel.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/revealer.h>

namespace folivar {

// The settings page's last section: the "Debug" header, and under it, while expanded, one
// selectable monospaced row per DebugRow.
class DebugSection : public Gtk::Box {
public:
    DebugSection();

    DebugSectionModel& model() { return model_; }

private:
    void showExpansion();

    DebugSectionModel model_;
    Gtk::Button header_;
    Gtk::Image chevron_;
    Gtk::Revealer rows_;
};

}  // namespace folivar
