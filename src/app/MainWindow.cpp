#include "app/MainWindow.h"

#include "app/FolivarApp.h"
#include "app/settings/SettingsView.h"

#include <gtkmm/button.h>
#include <gtkmm/spinner.h>

namespace folivar {

MainWindow::MainWindow(std::shared_ptr<AppState> appState)
    : appState_(std::move(appState)), model_(appState_), loading_(Gtk::Orientation::VERTICAL, 12),
      split_(Gtk::Orientation::HORIZONTAL), detail_(Gtk::Orientation::VERTICAL),
      signInConfirmation_(appState_, *this) {
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->start();
    loading_.append(*spinner);
    loading_.append(*Gtk::make_managed<Gtk::Label>("Loading..."));
    loading_.set_valign(Gtk::Align::CENTER);
    loading_.set_halign(Gtk::Align::CENTER);
    split_.set_name("content");
    split_.set_size_request(800, 600);
    split_.set_shrink_start_child(false);
    split_.set_resize_start_child(false);
    detail_.set_hexpand(true);
    stack_.add(loading_, "loading");
    stack_.add(split_, "content");
    set_child(stack_);
    showLoadedState();
    appState_->isLoadedChanged().connect(sigc::mem_fun(*this, &MainWindow::showLoadedState));
    appState_->showMergePromptChanged().connect(sigc::mem_fun(*this, &MainWindow::followMergePrompt));
    appState_->pendingLoginUserChanged().connect(sigc::mem_fun(*this, &MainWindow::followMergePrompt));
    appState_->signInToConfirmChanged().connect(sigc::mem_fun(*this, &MainWindow::followSignInConfirmation));
}

MainWindow::~MainWindow() = default;

void MainWindow::showLoadedState() {
    // The window leaves its loading state once and never returns to it.
    if (!appState_->isLoaded() || sidebar_) {
        if (!sidebar_) stack_.set_visible_child("loading");
        return;
    }
    buildSplit();
    stack_.set_visible_child("content");
    followMergePrompt();
    followSignInConfirmation();
}

void MainWindow::buildSplit() {
    set_title(MainWindowModel::windowTitle(FolivarApp::instanceSuffix()));
    sidebar_ = std::make_unique<SidebarView>(appState_);
    split_.set_start_child(*sidebar_);
    split_.set_end_child(detail_);
    appState_->showSettingsChanged().connect(sigc::mem_fun(*this, &MainWindow::showDetail));
    appState_->selectedViewIdChanged().connect(sigc::mem_fun(*this, &MainWindow::showDetail));
    shownDetail_ = model_.detail();
    detailChild_.reset();
    showDetail();
}

void MainWindow::showDetail() {
    MainWindowModel::Detail wanted = model_.detail();
    // Another view keeps the same content screen; returning from elsewhere makes a new one.
    if (detailChild_ && wanted == shownDetail_) {
        if (content_) content_->setViewId(*appState_->selectedViewId());
        return;
    }
    if (detailChild_) detail_.remove(*detailChild_);
    content_ = nullptr;
    switch (wanted) {
    case MainWindowModel::Detail::settings:
        detailChild_ = makeSettingsPage();
        break;
    case MainWindowModel::Detail::content: {
        auto content = std::make_unique<ContentView>(appState_, *appState_->selectedViewId());
        content_ = content.get();
        detailChild_ = std::move(content);
        break;
    }
    case MainWindowModel::Detail::welcome:
        detailChild_ = std::make_unique<WelcomeView>(appState_);
        break;
    }
    shownDetail_ = wanted;
    detail_.append(*detailChild_);
}

std::unique_ptr<Gtk::Widget> MainWindow::makeSettingsPage() {
    return std::make_unique<SettingsView>(appState_);
}

void MainWindow::followMergePrompt() {
    // A prompt names one account for its life: when another one waits, the prompt under the
    // user's pointer goes rather than answering for an account it did not show.
    const std::optional<AuthUser>& waiting = appState_->pendingLoginUser();
    if (mergePrompt_ && waiting && mergePrompt_->model().shown() != waiting) dismissMergePrompt();
    if (model_.presentsMergePrompt()) presentMergePrompt();
    else dismissMergePrompt();
}

void MainWindow::presentMergePrompt() {
    if (mergePrompt_) return;
    mergePrompt_ = std::make_unique<MergeDataPrompt>(appState_);
    mergePrompt_->set_transient_for(*this);
    // Closing the sheet otherwise (Escape, the window manager) only takes the question away:
    // the sign-in keeps waiting for an answer, as the binding of showMergePrompt has it.
    mergePrompt_->signal_close_request().connect(
        [this] {
            appState_->setShowMergePrompt(false);
            return true;
        },
        false);
    mergePrompt_->present();
}

void MainWindow::dismissMergePrompt() {
    if (!mergePrompt_) return;
    auto prompt = std::move(mergePrompt_);
    prompt->hide();
}

}  // namespace folivar
