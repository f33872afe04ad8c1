#pragma once

#include "app/AppState.h"
#include "core/apps/AppManifest.h"
#include "core/views/ViewConfiguration.h"

#include <sigc++/connection.h>
#include <sigc++/signal.h>
#include <sigc++/trackable.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace folivar {

// The sidebar's rows, selection, Settings row, update badge and the view deletion with its
// confirmation. While it lives, any selection of a view closes the settings page. Trackable, so
// the new-view sheet's binding to its flag goes quiet when the sidebar is gone.
class SidebarModel : public sigc::trackable {
public:
    struct Row {
        ViewConfiguration view;
        // The installed app of the view; none when no installed app has its id.
        std::optional<AppManifest> app;
    };

    static constexpr const char* deleteAlertTitle = "Delete View";

    explicit SidebarModel(std::shared_ptr<AppState> appState);
    ~SidebarModel();
    SidebarModel(const SidebarModel&) = delete;
    SidebarModel& operator=(const SidebarModel&) = delete;

    std::vector<Row> rows() const;
    void selectView(std::optional<std::string> viewId);
    // The Settings row: opens the settings page and clears the selection.
    void openSettings();
    bool showsLoginBanner() const;
    // The number of available updates as text; none when there are none.
    std::optional<std::string> updateBadge() const;

    const std::optional<ViewConfiguration>& viewToDelete() const { return viewToDelete_; }
    void requestDelete(ViewConfiguration view);
    std::string deleteAlertMessage() const;
    // Cancel, or any other dismissal of the alert.
    void cancelDelete();
    // Starts the deletion and closes the alert without waiting for it.
    void confirmDelete();
    sigc::signal<void()>& viewToDeleteChanged() { return viewToDeleteChanged_; }

    // The toolbar's "+" presents the new-view sheet.
    bool showingNewViewSheet() const { return showingNewViewSheet_; }
    void setShowingNewViewSheet(bool value);
    sigc::signal<void()>& showingNewViewSheetChanged() { return showingNewViewSheetChanged_; }

private:
    void setViewToDelete(std::optional<ViewConfiguration> view);

    std::shared_ptr<AppState> appState_;
    std::optional<ViewConfiguration> viewToDelete_;
    sigc::signal<void()> viewToDeleteChanged_;
    bool showingNewViewSheet_ = false;
    sigc::signal<void()> showingNewViewSheetChanged_;
    sigc::connection selectionWatcher_;
};

}  // namespace folivar
