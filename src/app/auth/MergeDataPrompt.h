#pragma once

#include "app/auth/MergeDataPromptModel.h"

#include <gtkmm/window.h>

#include <memory>

namespace folivar {

// The sheet that asks, at a first sign-in with data made before it, whether to merge that data
// into the account ("Merge My Data") or to start fresh. It names the account of its model for
// its whole life. Its presenter shows it while AppState::showMergePrompt() holds, replaces it
// when another account waits, and decides what closing it otherwise means.
class MergeDataPrompt : public Gtk::Window {
public:
    explicit MergeDataPrompt(std::shared_ptr<AppState> appState);

    MergeDataPromptModel& model() { return model_; }

private:
    std::shared_ptr<AppState> appState_;
    MergeDataPromptModel model_;
};

}  // namespace folivar
