#pragma once

#include "app/AppState.h"

#include <sigc++/trackable.h>

#include <memory>
#include <string>

namespace folivar {

// The texts of the welcome screen and its new-view sheet flag. Trackable, so the sheet's binding
// to that flag goes quiet when selecting the new view replaces this screen.
class WelcomeModel : public sigc::trackable {
public:
    static constexpr const char* title = "Welcome to Folivar";

    explicit WelcomeModel(std::shared_ptr<AppState> appState);

    bool hasApps() const;
    // "Create View" is offered only when there is an app to make a view of.
    bool showsCreateView() const { return hasApps(); }
    std::string message() const;
    // The caption below the message; empty when there are apps.
    std::string hint() const;

    bool showingNewViewSheet() const { return showingNewViewSheet_; }
    void setShowingNewViewSheet(bool value);
    sigc::signal<void()>& showingNewViewSheetChanged() { return showingNewViewSheetChanged_; }

private:
    std::shared_ptr<AppState> appState_;
    bool showingNewViewSheet_ = false;
    sigc::signal<void()> showingNewViewSheetChanged_;
};

}  // namespace folivar
