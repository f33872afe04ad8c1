#pragma once

#include "core/apps/AppManifest.h"
#include "platform/ActorChecker.h"
#include "platform/Error.h"
#include "platform/Executor.h"

#include <boost/url/url.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace folivar {

class AppInstallerError : public Error {
public:
    enum class Kind { downloadFailed, hashMismatch, extractionFailed, invalidBundle, appIdMismatch, appNotInstalled };

    static AppInstallerError downloadFailed(std::string detail) { return {Kind::downloadFailed, std::move(detail)}; }
    static AppInstallerError hashMismatch(std::string expected, std::string actual) {
        return {Kind::hashMismatch, std::move(expected), std::move(actual)};
    }
    static AppInstallerError extractionFailed(std::string detail) { return {Kind::extractionFailed, std::move(detail)}; }
    static AppInstallerError invalidBundle(std::string detail) { return {Kind::invalidBundle, std::move(detail)}; }
    static AppInstallerError appIdMismatch(std::string expected, std::string actual) {
        return {Kind::appIdMismatch, std::move(expected), std::move(actual)};
    }
    static AppInstallerError appNotInstalled(std::string appId) { return {Kind::appNotInstalled, std::move(appId)}; }

    Kind kind() const { return kind_; }
    // The detail or app id; for hashMismatch and appIdMismatch the expected value.
    const std::string& payload() const { return payload_; }
    // The actual value of hashMismatch and appIdMismatch; empty otherwise.
    const std::string& actual() const { return actual_; }

    std::string message() const override;
    std::string diagnostic() const override;

private:
    AppInstallerError(Kind kind, std::string payload, std::string actual = {})
        : kind_(kind), payload_(std::move(payload)), actual_(std::move(actual)) {}

    Kind kind_;
    std::string payload_;
    std::string actual_;
};

// Turns app bundles (ZIP archives with manifest.json and the entry page at their root) into
// installed app folders <appsDirectory>/<id>, and removes them. An actor on the core
// executor; downloads, hashing, extraction and copies run on the worker pool, so other calls
// run meanwhile. Each install works in its own fresh folder under the temporary folder
// <system temp>/FolivarAppInstaller, removed when the install ends either way, so installs
// running at the same time never share files. An installed copy is replaced completely.
// Ids that name folders must be one plain path component. Operations do not roll back: a
// failure after the old copy was removed leaves the app uninstalled. The installer never
// tells the app manager; callers rescan after a success.
class AppInstaller {
public:
    // The tag of its log lines.
    static constexpr const char* tag = "AppInstaller";

    // Called with 0.1, 0.4, ... 1.0 at fixed points of an install, in increasing order, on
    // the installer's executor; must return promptly. Not called on failure.
    using Progress = std::function<void(double)>;

    // Downloads larger than this are refused.
    static constexpr std::uint64_t maxBundleBytes = 200ull * 1024 * 1024;

    // Computes the temporary folder; touches nothing on disk.
    explicit AppInstaller(std::filesystem::path appsDirectory);

    // Downloads the bundle at `from`, checks its SHA-256 against `expectedHash` (any letter
    // case) when given, extracts and validates it, checks that its manifest id is `appId` and
    // installs it as <appsDirectory>/<appId>. Returns the manifest with bundlePath set.
    Task<AppManifest> install(std::string appId, boost::urls::url from, std::optional<std::string> expectedHash,
                              Progress progress = {});

    // Installs a ZIP file from disk under its manifest's own id, replacing an installed app
    // with that id. The file is left as it is.
    Task<AppManifest> installFromLocalFile(std::filesystem::path file, Progress progress = {});

    // Removes <appsDirectory>/<appId>. Throws appNotInstalled when there is none.
    Task<void> uninstall(std::string appId);

    // Checks an extracted bundle folder: manifest.json present and decodable, entry and icon
    // inside the folder, entry not empty and a file that is present. Returns the manifest
    // without bundlePath.
    static AppManifest validateBundle(const std::filesystem::path& folder);

    const std::filesystem::path& appsDirectory() const { return appsDirectory_; }
    const std::filesystem::path& tempDirectory() const { return tempDirectory_; }

private:
    // A fresh, empty folder under tempDirectory_ named `prefix` + a new UUID.
    std::filesystem::path makeWorkFolder(std::string_view prefix) const;
    // Replaces <appsDirectory>/<appId> with the extracted folder.
    Task<std::filesystem::path> placeApp(std::filesystem::path extracted, std::string appId);

    std::filesystem::path appsDirectory_;
    std::filesystem::path tempDirectory_;
    ActorChecker actorChecker_{"AppInstaller"};
};

}  // namespace folivar
