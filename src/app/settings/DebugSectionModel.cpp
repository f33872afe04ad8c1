/*
 * Turns the build constants and the server configuration captured at construction into label and
 * value rows, and keeps the flag that says whether they are unfolded.
 */
#include "app/settings/DebugSectionModel.h"

#include "app/BuildInfo.h"

namespace folivar {

namespace {

// A build setting left empty is unknown, not an empty text.
std::optional<std::string> configured(const char* value) {
    // The null test comes first because the second test reads through the pointer.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace

DebugSectionModel::DebugSectionModel() : config_(ServerConfiguration::current()) {}

void DebugSectionModel::toggle() {
    isExpanded_ = !isExpanded_;
    // Emitted after the flip, since listeners read isExpanded() and chevron() back.
    isExpandedChanged_.emit();
}

std::vector<DebugRow> DebugSectionModel::rows() const {
    return {
        {"Build", buildKind()},
        {"Relay", std::string(config_.relayURL.buffer())},
        {"Auth", std::string(config_.authURL.buffer())},
        {"Version", appVersion()},
    };
}

std::string DebugSectionModel::versionText(const std::optional<std::string>& shortVersion,
                                           const std::optional<std::string>& buildNumber) {
    // Each part falls back alone: "1.2" without a build number gives "1.2 (?)".
    return shortVersion.value_or("?") + " (" + buildNumber.value_or("?") + ")";
}

std::string DebugSectionModel::appVersion() {
    return versionText(configured(buildInfo::version), configured(buildInfo::buildNumber));
}

std::string DebugSectionModel::buildKind() {
    // The match is exact, so "debug" in lower case would show as "Release".
    return std::string(buildInfo::buildType) == "Debug" ? "Debug" : "Release";
}

}  // namespace folivar
