#pragma once

#include "core/apps/AppRegistry.h"

#include <boost/url/url.hpp>

#include <functional>
#include <optional>
#include <string>

namespace folivar {

// One row of the app browser's "Available" list: a registry app that is not installed. Holds
// no state of its own; the browser makes a fresh one for every change and the row's widgets
// take it in place.
struct AppStoreRowModel {
    AppRegistryEntry app;
    // An installation of this app is running.
    bool isInstalling = false;
    // Its progress, 0...1; only drawn while isInstalling.
    double installProgress = 0;
    std::function<void()> onInstall;
    // The "Install" button takes clicks (not while a file installs).
    bool installEnabled = true;

    static constexpr const char* installTitle = "Install";
    static constexpr const char* installingText = "Installing...";

    std::string authorText() const { return "by " + app.author; }
    // The icon's address; none when iconUrl is absent or not a URL with a scheme and a host, so
    // the placeholder stays.
    std::optional<boost::urls::url> iconURL() const;
};

}  // namespace folivar
