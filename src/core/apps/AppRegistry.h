#pragma once

#include "core/apps/AppManifest.h"
#include "platform/ActorChecker.h"
#include "platform/Error.h"
#include "platform/Executor.h"

#include <boost/url/url.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace folivar {

// One downloadable version of a registry app.
struct AppVersionInfo {
    std::string version;
    std::string url;
    std::int64_t size = 0;                      // as the index states it; not relied on
    std::optional<std::string> sha256;          // hexadecimal, any letter case
    std::optional<std::string> minPlatformVersion;
    std::optional<std::string> releaseNotes;

    friend bool operator==(const AppVersionInfo&, const AppVersionInfo&) = default;
};

// One app of the registry.
struct AppRegistryEntry {
    std::string id;
    std::string name;
    std::string description;
    std::string author;
    std::optional<std::string> iconUrl;
    std::string latestVersion;
    std::vector<AppVersionInfo> versions;

    // The first version whose text equals latestVersion, or null.
    const AppVersionInfo* latest() const;

    friend bool operator==(const AppRegistryEntry&, const AppRegistryEntry&) = default;
};

// The registry index: {"version": integer, "apps": [...]}. In every object the listed keys
// are exact, other keys are ignored, null counts as absent, and a missing or mistyped
// required key makes the whole index undecodable.
struct AppRegistryIndex {
    std::int64_t version = 0;
    std::vector<AppRegistryEntry> apps;

    // Throws JSONDecodingError.
    static AppRegistryIndex decode(std::string_view json);

    friend bool operator==(const AppRegistryIndex&, const AppRegistryIndex&) = default;
};

// An installed app with a newer version in the registry.
struct AppUpdate {
    std::string appId;
    std::string appName;
    std::string installedVersion;
    std::string latestVersion;
    boost::urls::url downloadUrl;
    std::optional<std::string> releaseNotes;

    friend bool operator==(const AppUpdate&, const AppUpdate&) = default;
};

// The install state of one registry app as the app browser shows it.
struct AppInstallState {
    struct Installed {
        std::string version;
        friend bool operator==(const Installed&, const Installed&) = default;
    };
    struct UpdateAvailable {
        std::string installed;
        std::string latest;
        friend bool operator==(const UpdateAvailable&, const UpdateAvailable&) = default;
    };
    struct Installing {
        double progress = 0;
        friend bool operator==(const Installing&, const Installing&) = default;
    };
    struct NotInstalled {
        friend bool operator==(const NotInstalled&, const NotInstalled&) = default;
    };

    std::variant<Installed, UpdateAvailable, Installing, NotInstalled> value;

    static AppInstallState installed(std::string version) { return {Installed{std::move(version)}}; }
    static AppInstallState updateAvailable(std::string installed, std::string latest) {
        return {UpdateAvailable{std::move(installed), std::move(latest)}};
    }
    static AppInstallState installing(double progress) { return {Installing{progress}}; }
    static AppInstallState notInstalled() { return {NotInstalled{}}; }

    friend bool operator==(const AppInstallState&, const AppInstallState&) = default;
};

class AppRegistryError : public Error {
public:
    enum class Kind { fetchFailed, appNotFound };

    static AppRegistryError fetchFailed(std::string detail) { return {Kind::fetchFailed, std::move(detail)}; }
    static AppRegistryError appNotFound(std::string appId) { return {Kind::appNotFound, std::move(appId)}; }

    Kind kind() const { return kind_; }
    const std::string& payload() const { return payload_; }

    std::string message() const override;
    std::string diagnostic() const override;

private:
    AppRegistryError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::string payload_;
};

// Reads the online app registry. An actor on the core executor. The index is kept in memory
// for 300 seconds after a network fetch; the body of the last good answer is kept in
// <cacheDirectory>/registry-cache.json and used whenever the network, the server or the
// answer fails. An answer that does not decode never replaces the cache file. fetchIndex
// waits for the network, so other calls may run meanwhile; the fetch that finishes last
// leaves its index. Creating the registry touches nothing on disk.
class AppRegistry {
public:
    // The tag of its log lines.
    static constexpr const char* tag = "AppRegistry";

    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::seconds cacheMaxAge{300};
    // An index is a small JSON file; anything larger is refused rather than read into memory.
    static constexpr std::uint64_t maxIndexBytes = 5 * 1024 * 1024;

    // `clock` tells the time for the cache lifetime (tests pass their own).
    AppRegistry(std::string registryURL, std::filesystem::path cacheDirectory, Clock clock = {});

    // The index: from memory when fetched from the network less than 300 s ago (unless
    // forceRefresh), else from the network, else from the cache file. Throws
    // AppRegistryError::fetchFailed when neither the network nor the cache file gives one.
    Task<AppRegistryIndex> fetchIndex(bool forceRefresh);

    // The first registry entry with this id, or nothing. Fetch failures are passed on.
    Task<std::optional<AppRegistryEntry>> getApp(std::string appId);

    // One update per installed app whose registry entry has a newer latestVersion with a
    // version record and a valid download URL, in the order of `installedApps`.
    Task<std::vector<AppUpdate>> checkForUpdates(std::vector<AppManifest> installedApps);

    // Dotted numeric comparison: true when `candidate` is newer than `current`. Parts that
    // are not integers are dropped; missing positions count as 0.
    static bool isNewerVersion(std::string_view candidate, std::string_view current);

    // notInstalled without an installed version, updateAvailable when latestVersion is
    // newer, installed otherwise. Never installing (only the app browser knows that).
    AppInstallState getInstallState(const AppRegistryEntry& entry,
                                     const std::optional<std::string>& installedVersion) const;

    std::filesystem::path cacheFile() const { return cacheDirectory_ / "registry-cache.json"; }

private:
    std::optional<AppRegistryIndex> readCacheFile() const;
    void writeCacheFile(const std::string& body) const;

    std::string registryURL_;
    std::filesystem::path cacheDirectory_;
    Clock clock_;
    std::optional<AppRegistryIndex> cachedIndex_;
    std::optional<std::chrono::steady_clock::time_point> lastFetch_;
    ActorChecker actorChecker_{"AppRegistry"};
};

}  // namespace folivar
