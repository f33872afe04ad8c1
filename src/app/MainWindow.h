#pragma once

#include "app/AppState.h"
#include "app/ContentView.h"
#include "app/MainWindowModel.h"
#include "app/SidebarView.h"
#include "app/WelcomeView.h"
#include "app/auth/MergeDataPrompt.h"
#include "app/auth/SignInConfirmation.h"

#include <gtkmm/applicationwindow.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/paned.h>
#include <gtkmm/stack.h>

#include <memory>

namespace folivar {

// The program's one window. Shows "Loading..." until the application state is loaded, then the
// split of the sidebar and the detail column (settings page, the selected view's app, or the
// welcome screen).
class MainWindow : public Gtk::ApplicationWindow {
public:
    explicit MainWindow(std::shared_ptr<AppState> appState);
    ~MainWindow() override;

    SidebarView* sidebar() { return sidebar_.get(); }

private:
    void showLoadedState();
    void buildSplit();
    void showDetail();
    void followMergePrompt();
    void followSignInConfirmation() { signInConfirmation_.follow(); }
    // The slot the settings page fills.
    std::unique_ptr<Gtk::Widget> makeSettingsPage();
    // The slot the merge-data prompt fills: presents it as a sheet over the window.
    void presentMergePrompt();
    void dismissMergePrompt();

    std::shared_ptr<AppState> appState_;
    MainWindowModel model_;
    Gtk::Stack stack_;
    Gtk::Box loading_;
    Gtk::Paned split_;
    std::unique_ptr<SidebarView> sidebar_;
    Gtk::Box detail_;
    MainWindowModel::Detail shownDetail_ = MainWindowModel::Detail::welcome;
    std::unique_ptr<Gtk::Widget> detailChild_;
    ContentView* content_ = nullptr;
    std::unique_ptr<MergeDataPrompt> mergePrompt_;
    SignInConfirmation signInConfirmation_;
};

}  // namespace folivar
