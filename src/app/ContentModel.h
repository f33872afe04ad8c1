#pragma once

#include "app/AppState.h"
#include "core/views/ViewConfiguration.h"

#include <filesystem>
#include <optional>
#include <string>

namespace folivar {

// Resolves the view the content screen shows to its installed app's entry page.
class ContentModel {
public:
    struct Page {
        ViewConfiguration view;
        std::filesystem::path entryURL;
    };

    static constexpr const char* notFoundTitle = "App not found";
    static constexpr const char* notFoundMessage = "The app for this view is not installed.";

    // None when the view is not among the current views, its app is not installed, or the
    // app has no bundle path: the screen then shows its not-found state.
    static std::optional<Page> resolve(const AppState& appState, const std::string& viewId);
};

}  // namespace folivar
