#pragma once

#include "app/settings/AppIconLoader.h"
#include "app/settings/AppStoreModel.h"
#include "app/settings/AppStoreRowView.h"
#include "app/settings/InstalledAppRowView.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>

#include <map>
#include <memory>
#include <string>

namespace folivar {

// The "Apps" card of the settings page: header with search, install-from-file and refresh,
// the local install's progress, the loading, error or list content, and the error line under
// it. Lays out what its model says and forwards clicks; starts an unforced load when shown.
// Every state change updates the widgets in place: a row stays while its app stays in its
// section, so focus and a click in progress survive installs, icons and searches; rows come
// and go only with their apps.
class AppStoreView : public Gtk::Box {
public:
    explicit AppStoreView(std::shared_ptr<AppState> appState);
    ~AppStoreView() override;

    const std::shared_ptr<AppStoreModel>& model() const { return model_; }

private:
    Gtk::Widget* makeHeader();
    void makeLoadingState();
    void makeErrorState();
    void makeList();
    void makeEmptyState();
    void refresh();
    void refreshList();
    void refreshIcons();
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
    Gtk::Box loadingState_;
    Gtk::Box errorState_;
    Gtk::Label errorText_;
    Gtk::Box list_;
    Gtk::Box installedSection_;
    Gtk::Box availableSection_;
    Gtk::Box emptyState_;
    Gtk::Label emptyTitle_;
    Gtk::Label emptyDetail_;
    // The rows shown, by app id (and the id's place among equal ids).
    std::map<std::string, InstalledAppRowView*> installedRows_;
    std::map<std::string, AppStoreRowView*> availableRows_;
    Gtk::Label footerError_;
    Glib::RefPtr<Gtk::FileChooserNative> chooser_;
    void* uninstallAlert_ = nullptr;
    sigc::connection modelWatcher_;
    sigc::connection iconWatcher_;
};

}  // namespace folivar
