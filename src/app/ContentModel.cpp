/*
 * Follows a view id to its view, then that view's appId to the app and its entry page, stopping at
 * the first missing link.
 */
#include "app/ContentModel.h"

#include <algorithm>

namespace folivar {

std::optional<ContentModel::Page> ContentModel::resolve(const AppState& appState, const std::string& viewId) {
    const auto& views = appState.views();
    auto view = std::find_if(views.begin(), views.end(), [&](const ViewConfiguration& v) { return v.id == viewId; });
    if (view == views.end()) return std::nullopt;
    const auto& apps = appState.apps();
    auto app = std::find_if(apps.begin(), apps.end(), [&](const AppManifest& a) { return a.id == view->appId; });
    if (app == apps.end()) return std::nullopt;
    auto entry = app->getEntryURL();
    if (!entry) return std::nullopt;
    // Page holds copies, so it stays usable after the lists in AppState change.
    return Page{*view, *entry};
}

}  // namespace folivar
