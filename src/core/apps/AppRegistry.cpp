/*
 * Downloads the registry index, decodes it and answers questions about apps and their versions.
 * getApp and checkForUpdates both go through fetchIndex, which picks between the index in memory,
 * the network and the cache file, so they share its freshness rule and its errors. Decoding is all
 * or nothing: a throw in a nested version record drops the whole answer and sends fetchIndex to
 * the cache file. Versions are compared by isNewerVersion on the numbers that versionParts
 * extracts, without any shared state.
 */
#include "core/apps/AppRegistry.h"

#include "core/apps/JSONMembers.h"
#include "platform/Http.h"
#include "platform/Log.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

namespace folivar {

namespace fs = std::filesystem;

namespace {

AppVersionInfo decodeVersion(const JSONValue& value) {
    const JSONObject& object = jsonMembers::object(value, "A version record");
    AppVersionInfo info;
    info.version = jsonMembers::requiredString(object, "version");
    info.url = jsonMembers::requiredString(object, "url");
    info.size = jsonMembers::requiredInteger(object, "size");
    info.sha256 = jsonMembers::optionalString(object, "sha256");
    info.minPlatformVersion = jsonMembers::optionalString(object, "minPlatformVersion");
    info.releaseNotes = jsonMembers::optionalString(object, "releaseNotes");
    return info;
}

AppRegistryEntry decodeEntry(const JSONValue& value) {
    const JSONObject& object = jsonMembers::object(value, "An app entry");
    AppRegistryEntry entry;
    entry.id = jsonMembers::requiredString(object, "id");
    entry.name = jsonMembers::requiredString(object, "name");
    entry.description = jsonMembers::requiredString(object, "description");
    entry.author = jsonMembers::requiredString(object, "author");
    entry.iconUrl = jsonMembers::optionalString(object, "iconUrl");
    entry.latestVersion = jsonMembers::requiredString(object, "latestVersion");
    for (const JSONValue& version : jsonMembers::requiredArray(object, "versions")) {
        entry.versions.push_back(decodeVersion(version));
    }
    return entry;
}

// The integer parts of a dotted version: empty parts and parts that are not a decimal
// integer (with an optional sign) are dropped.
std::vector<std::int64_t> versionParts(std::string_view text) {
    std::vector<std::int64_t> parts;
    size_t start = 0;
    // The <= lets the empty part after a trailing dot take its turn and be dropped. The last part
    // ends at text.size(), so start becomes size + 1 and the loop stops. "1.2.0-beta" gives 1 and
    // 2, and "1.x.3" gives 1 and 3, so later parts move up a place.
    while (start <= text.size()) {
        size_t end = std::min(text.find('.', start), text.size());
        std::string_view part = text.substr(start, end - start);
        start = end + 1;

        bool negative = false;
        if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
            negative = part.front() == '-';
            part.remove_prefix(1);
        }
        if (part.empty() || part.front() == '+' || part.front() == '-') continue;
        std::uint64_t magnitude = 0;
        auto [rest, error] = std::from_chars(part.data(), part.data() + part.size(), magnitude);
        // from_chars stops at the first non-digit, so without the test of rest "0-beta" would
        // count as 0. Values beyond 64 bits come back as an error.
        if (error != std::errc() || rest != part.data() + part.size()) continue;
        if (negative) {
            // The negative range reaches one further, to 2^63. Subtracting from 0 in unsigned
            // arithmetic is well defined: 5 becomes 2^64 - 5, which the cast turns into -5.
            if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) continue;
            parts.push_back(static_cast<std::int64_t>(0 - magnitude));
        } else {
            if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) continue;
            parts.push_back(static_cast<std::int64_t>(magnitude));
        }
    }
    return parts;
}

}  // namespace

const AppVersionInfo* AppRegistryEntry::latest() const {
    auto found = std::find_if(versions.begin(), versions.end(),
                              [&](const AppVersionInfo& info) { return info.version == latestVersion; });
    return found == versions.end() ? nullptr : &*found;
}

AppRegistryIndex AppRegistryIndex::decode(std::string_view json) {
    const JSONValue root = JSONValue::decode(json);
    const JSONObject& object = jsonMembers::object(root, "The registry index");
    AppRegistryIndex index;
    index.version = jsonMembers::requiredInteger(object, "version");
    for (const JSONValue& entry : jsonMembers::requiredArray(object, "apps")) index.apps.push_back(decodeEntry(entry));
    return index;
}

std::string AppRegistryError::message() const {
    switch (kind_) {
        case Kind::fetchFailed: return "Failed to fetch app registry: " + payload_;
        case Kind::appNotFound: return "App not found in registry: " + payload_;
    }
    return {};
}

std::string AppRegistryError::diagnostic() const {
    switch (kind_) {
        case Kind::fetchFailed: return "AppRegistryError.fetchFailed(" + payload_ + ")";
        case Kind::appNotFound: return "AppRegistryError.appNotFound(" + payload_ + ")";
    }
    return {};
}

AppRegistry::AppRegistry(std::string registryURL, fs::path cacheDirectory, Clock clock)
    : registryURL_(std::move(registryURL)), cacheDirectory_(std::move(cacheDirectory)), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

Task<AppRegistryIndex> AppRegistry::fetchIndex(bool forceRefresh) {
    actorChecker_.check();
    // lastFetch_ is set by a successful network fetch, not by the cache file. With it at 100 s, a
    // call at 399 s is served from memory and one at 400 s goes to the network.
    if (!forceRefresh && cachedIndex_ && lastFetch_ && clock_() - *lastFetch_ < cacheMaxAge) {
        co_return *cachedIndex_;
    }

    std::string cause;
    try {
        HttpResponse response = co_await Http::get(registryURL_, maxIndexBytes);
        if (response.status != 200) {
            cause = "HTTP " + std::to_string(response.status);
        } else {
            // Decoded before anything is stored: if this throws, the old index, its time and the
            // cache file stay as they were. The steps after it run without a wait, so no other
            // call on the actor sees the new index with the old time.
            AppRegistryIndex index = AppRegistryIndex::decode(response.body);
            cachedIndex_ = index;
            lastFetch_ = clock_();
            writeCacheFile(response.body);
            log(tag, "Fetched " + std::to_string(index.apps.size()) + " apps from registry");
            co_return index;
        }
    } catch (const std::exception& failure) {
        cause = failure.what();
    }

    if (auto cached = readCacheFile()) {
        log(tag, "Using cached registry (network unavailable)");
        // lastFetch_ is left alone, so falling back does not start a new 300 s period; if no fetch
        // has succeeded yet, the next call tries the network again.
        cachedIndex_ = *cached;
        co_return *cached;
    }
    throw AppRegistryError::fetchFailed(cause);
}

// The id is passed by value so that it outlives the wait for the index. An unknown id gives an
// empty result, not AppRegistryError::appNotFound.
Task<std::optional<AppRegistryEntry>> AppRegistry::getApp(std::string appId) {
    actorChecker_.check();
    AppRegistryIndex index = co_await fetchIndex(false);
    for (const auto& entry : index.apps) {
        if (entry.id == appId) co_return entry;
    }
    co_return std::nullopt;
}

Task<std::vector<AppUpdate>> AppRegistry::checkForUpdates(std::vector<AppManifest> installedApps) {
    actorChecker_.check();
    AppRegistryIndex index = co_await fetchIndex(false);
    std::vector<AppUpdate> updates;
    for (const AppManifest& app : installedApps) {
        auto entry = std::find_if(index.apps.begin(), index.apps.end(),
                                  [&](const AppRegistryEntry& candidate) { return candidate.id == app.id; });
        if (entry == index.apps.end()) continue;
        if (!isNewerVersion(entry->latestVersion, app.version)) continue;
        const AppVersionInfo* latest = entry->latest();
        if (!latest) continue;
        // parse_uri wants a scheme, so a relative address is skipped. Its result is a view of
        // latest->url; the update gets an owning copy, since index ends with this call.
        auto url = boost::urls::parse_uri(latest->url);
        if (!url) continue;
        updates.push_back(AppUpdate{app.id, app.name, app.version, entry->latestVersion, boost::urls::url(*url),
                                    latest->releaseNotes});
    }
    co_return updates;
}

bool AppRegistry::isNewerVersion(std::string_view candidate, std::string_view current) {
    auto newer = versionParts(candidate);
    auto older = versionParts(current);
    size_t length = std::max(newer.size(), older.size());
    // "1.10" is newer than "1.9" because 10 > 9 decides at the second place. "2.0" against "2"
    // compares 0 with 0 there and ends equal, which is not newer.
    for (size_t i = 0; i < length; ++i) {
        std::int64_t a = i < newer.size() ? newer[i] : 0;
        std::int64_t b = i < older.size() ? older[i] : 0;
        if (a != b) return a > b;
    }
    return false;
}

AppInstallState AppRegistry::getInstallState(const AppRegistryEntry& entry,
                                              const std::optional<std::string>& installedVersion) const {
    actorChecker_.check();
    if (!installedVersion) return AppInstallState::notInstalled();
    if (isNewerVersion(entry.latestVersion, *installedVersion)) {
        return AppInstallState::updateAvailable(*installedVersion, entry.latestVersion);
    }
    // Also reached when the installed version is ahead: 2.1 installed with 2.0 in the registry is
    // no update.
    return AppInstallState::installed(*installedVersion);
}

// A missing file and one that does not decode both end as nothing, so fetchIndex then reports the
// network failure and not the cache's.
std::optional<AppRegistryIndex> AppRegistry::readCacheFile() const {
    try {
        std::ifstream in(cacheFile(), std::ios::binary);
        if (!in) return std::nullopt;
        std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (in.bad()) return std::nullopt;
        return AppRegistryIndex::decode(body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void AppRegistry::writeCacheFile(const std::string& body) const {
    // The cache is a convenience: failing to keep it never fails the fetch.
    std::error_code ignored;
    fs::create_directories(cacheDirectory_, ignored);
    // The body is stored as received and goes through decode again when read. trunc keeps the tail
    // of a longer old file from remaining.
    std::ofstream out(cacheFile(), std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
}

}  // namespace folivar
