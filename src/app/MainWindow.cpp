#include "app/MainWindow.h"

namespace folivar {

MainWindow::MainWindow(std::shared_ptr<AppState> appState)
    : appState_(std::move(appState)), loadingLabel_("Loading..."), content_(Gtk::Orientation::VERTICAL) {
    set_title("Folivar");
    content_.set_name("content");
    stack_.add(loadingLabel_, "loading");
    stack_.add(content_, "content");
    set_child(stack_);
    showLoadedState();
    appState_->isLoadedChanged().connect(sigc::mem_fun(*this, &MainWindow::showLoadedState));
}

void MainWindow::showLoadedState() { stack_.set_visible_child(appState_->isLoaded() ? "content" : "loading"); }

}  // namespace folivar
