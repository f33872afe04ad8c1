#pragma once

#include "app/AppState.h"

#include <memory>
#include <string>

namespace folivar {

// What the main window shows: its title and which screen fills the detail column.
class MainWindowModel {
public:
    enum class Detail { settings, content, welcome };

    explicit MainWindowModel(std::shared_ptr<AppState> appState);

    // "Folivar", or "Folivar (Instance <suffix>)" for a second instance.
    static std::string windowTitle(const std::string& instanceSuffix);

    // The settings page wins over a selected view; without either, the welcome screen.
    Detail detail() const;
    // The merge prompt waits for the loading state to end.
    bool presentsMergePrompt() const;

private:
    std::shared_ptr<AppState> appState_;
};

}  // namespace folivar
