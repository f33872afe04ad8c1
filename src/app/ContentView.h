#pragma once

#include "app/AppState.h"
#include "app/content/AppWebView.h"

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/stack.h>

#include <memory>
#include <string>

namespace folivar {

// The selected view's app page, or the not-found state when its app cannot be resolved.
// Follows the published apps and views, so installing the app shows it without a new selection.
class ContentView : public Gtk::Stack {
public:
    ContentView(std::shared_ptr<AppState> appState, std::string viewId);

    // Shows another view in this same screen.
    void setViewId(std::string viewId);

private:
    void refresh();
    void makeWebView();
    void dropWebView();

    std::shared_ptr<AppState> appState_;
    std::string viewId_;
    Gtk::Box page_;
    // Made for the first view that resolves and kept while views resolve: switching views
    // reloads its page. The not-found state drops it.
    std::unique_ptr<AppWebView> webView_;
    bool webViewScheduled_ = false;
    Gtk::Box notFound_;
};

}  // namespace folivar
