#pragma once

#include "app/auth/LoginBannerModel.h"

#include <gtkmm/box.h>

#include <memory>

namespace folivar {

// The sidebar's "Offline Mode" card with its browser "Sign In" button; the sidebar shows it
// while nobody is signed in.
class LoginBannerView : public Gtk::Box {
public:
    LoginBannerView(std::shared_ptr<AppState> appState, OpenURI openURI = defaultBrowser());

private:
    std::shared_ptr<AppState> appState_;
    LoginBannerModel model_;
};

}  // namespace folivar
