#pragma once

#include "app/settings/AppIconLoader.h"
#include "app/settings/AppStoreModel.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>

#include <memory>

namespace folivar {

// The "Apps" card of the settings page: header with search, install-from-file and refresh,
// the local install's progress, the loading, error or list content, and the error line under
// it. Lays out what its model says and forwards clicks; starts an unforced load when shown.
class AppStoreView : public Gtk::Box {
public:
    explicit AppStoreView(std::shared_ptr<AppState> appState);
    ~AppStoreView() override;

    const std::shared_ptr<AppStoreModel>& model() const { return model_; }

private:
    Gtk::Widget* makeHeader();
    void refresh();
    void rebuildContent();
    Gtk::Widget* makeLoadingState();
    Gtk::Widget* makeErrorState();
    Gtk::Widget* makeList();
    Gtk::Widget* makeEmptyState();
    void presentUninstallAlert();
    void chooseFile();

    std::shared_ptr<AppStoreModel> model_;
    std::shared_ptr<AppIconLoader> icons_;
    Gtk::Entry search_;
    Gtk::Button installFromFile_;
    Gtk::Button refresh_;
    Gtk::Box localProgress_;
    Gtk::ProgressBar localProgressBar_;
    Gtk::Box content_;
    Gtk::Label footerError_;
    Glib::RefPtr<Gtk::FileChooserNative> chooser_;
    void* uninstallAlert_ = nullptr;
    sigc::connection modelWatcher_;
    sigc::connection iconWatcher_;
};

}  // namespace folivar
