#pragma once

#include "app/settings/DebugRow.h"
#include "core/Configuration.h"

#include <sigc++/signal.h>

#include <optional>
#include <string>
#include <vector>

namespace folivar {

// What the settings page's debug section shows: the build kind, the relay and auth endpoints
// and the version, behind a header that expands and collapses them. Reads the server
// endpoints once, when it is made (a new settings page makes a new one), and changes nothing.
class DebugSectionModel {
public:
    static constexpr const char* title = "Debug";

    DebugSectionModel();

    bool isExpanded() const { return isExpanded_; }
    // The header's press.
    void toggle();
    sigc::signal<void()>& isExpandedChanged() { return isExpandedChanged_; }

    // The system image of the header's chevron.
    const char* chevron() const { return isExpanded_ ? "chevron.up" : "chevron.down"; }

    // Build, Relay, Auth and Version, in that order.
    std::vector<DebugRow> rows() const;

    // "<short version> (<build number>)", "?" standing in for either part that is unknown.
    static std::string versionText(const std::optional<std::string>& shortVersion,
                                   const std::optional<std::string>& buildNumber);
    // The version of this build: the project's version and the configured build number.
    static std::string appVersion();
    // "Debug" for a debug build, "Release" for an optimised one.
    static std::string buildKind();

    const ServerConfiguration& config() const { return config_; }

private:
    bool isExpanded_ = false;
    sigc::signal<void()> isExpandedChanged_;
    ServerConfiguration config_;
};

}  // namespace folivar
