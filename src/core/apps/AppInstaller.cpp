/*
 * Installs app bundles from a URL or a local zip into one folder per app id under appsDirectory_,
 * and uninstalls them. Both installs unpack into a fresh work folder, validate the manifest there
 * and then let placeApp() replace the installed copy, so a bundle refused by validation leaves an
 * existing app untouched. Hashing, unpacking and copying between file systems run on the worker
 * pool; the other file operations run in the coroutine itself. Failures leave as exceptions, and
 * the WorkFolder guard cleans up on the way out.
 */
#include "core/apps/AppInstaller.h"

#include "platform/Http.h"
#include "platform/Log.h"
#include "platform/PlainPathComponent.h"
#include "platform/Sha256.h"
#include "platform/Uuid.h"
#include "platform/WorkerPool.h"
#include "platform/Zip.h"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace folivar {

namespace fs = std::filesystem;

namespace {

// Callers may pass an empty Progress; calling an empty std::function would throw.
void report(const AppInstaller::Progress& progress, double value) {
    if (progress) progress(value);
}

std::string lowercase(std::string text) {
    // The parameter is unsigned char because std::tolower() is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Looks at the entry itself without following a link, so a dangling symlink counts as existing. A
// path whose status can't be read counts as absent.
bool existsAtAll(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

// Used in a destructor and in a catch block, where a file system error must not replace the
// failure already under way.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Removes an install's work folder when the install ends, however it ends.
class WorkFolder {
public:
    explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
    ~WorkFolder() { removeQuietly(path_); }
    // A copy would delete the folder while the other object still used it.
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// temp_directory_path() fails when, for example, TMPDIR names something that is not a directory.
fs::path systemTempDirectory() {
    std::error_code error;
    fs::path path = fs::temp_directory_path(error);
    return error ? fs::path("/tmp") : path;
}

Task<void> extractZip(fs::path archive, fs::path destination) {
    // Named first: see Task.
    auto work = [archive = std::move(archive), destination = std::move(destination)] {
        Zip::extractAll(archive, destination);
    };
    co_await runOnWorkerPool(std::move(work));
}

Task<std::string> computeSHA256(fs::path file) {
    // Named first: see Task.
    auto work = [file = std::move(file)] { return Sha256::fileHex(file); };
    std::string digest = co_await runOnWorkerPool(std::move(work));
    co_return digest;
}

// Copies a folder that cannot simply be renamed (the temporary folder is often on another
// file system) next to its destination first, so the destination appears whole or not at all.
Task<void> moveAcrossFileSystems(fs::path from, fs::path to) {
    // Named first: see Task.
    auto work = [from = std::move(from), to = std::move(to)] {
        // The staging folder shares the destination's parent so that the final rename stays within
        // one file system. For the id "notes" its name is ".notes-" followed by a random UUID,
        // which keeps parallel copies apart.
        fs::path staging = to.parent_path() / ("." + to.filename().string() + "-" + Uuid::random().string());
        try {
            // Links are copied as links, not replaced by what they point to.
            fs::copy(from, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            fs::rename(staging, to);
        } catch (...) {
            removeQuietly(staging);
            throw;
        }
        // The source goes last, once the destination is complete; a failure to remove it doesn't
        // fail the move.
        removeQuietly(from);
    };
    co_await runOnWorkerPool(std::move(work));
}

}  // namespace

// For the two mismatch kinds payload_ holds the expected value and actual_ the one found; the
// other kinds use payload_ alone.
std::string AppInstallerError::message() const {
    switch (kind_) {
        case Kind::downloadFailed: return "Download failed: " + payload_;
        case Kind::hashMismatch: return "Hash mismatch. Expected: " + payload_ + ", got: " + actual_;
        case Kind::extractionFailed: return "Failed to extract app bundle: " + payload_;
        case Kind::invalidBundle: return "Invalid app bundle: " + payload_;
        case Kind::appIdMismatch: return "App ID mismatch. Expected: " + payload_ + ", got: " + actual_;
        case Kind::appNotInstalled: return "App not installed: " + payload_;
    }
    return {};
}

// Carries the same values as message(), but names the error's kind in place of a sentence.
std::string AppInstallerError::diagnostic() const {
    switch (kind_) {
        case Kind::downloadFailed: return "AppInstallerError.downloadFailed(" + payload_ + ")";
        case Kind::hashMismatch: return "AppInstallerError.hashMismatch(" + payload_ + ", " + actual_ + ")";
        case Kind::extractionFailed: return "AppInstallerError.extractionFailed(" + payload_ + ")";
        case Kind::invalidBundle: return "AppInstallerError.invalidBundle(" + payload_ + ")";
        case Kind::appIdMismatch: return "AppInstallerError.appIdMismatch(" + payload_ + ", " + actual_ + ")";
        case Kind::appNotInstalled: return "AppInstallerError.appNotInstalled(" + payload_ + ")";
    }
    return {};
}

AppInstaller::AppInstaller(fs::path appsDirectory)
    : appsDirectory_(std::move(appsDirectory)), tempDirectory_(systemTempDirectory() / "FolivarAppInstaller") {}

fs::path AppInstaller::makeWorkFolder(std::string_view prefix) const {
    fs::create_directories(tempDirectory_);
    fs::path folder = tempDirectory_ / (std::string(prefix) + Uuid::random().string());
    // create_directory() returns false without an error when the folder exists. Going on would let
    // two installs share a folder that the first to end deletes.
    if (!fs::create_directory(folder)) {
        throw fs::filesystem_error("Work folder already exists", folder, std::make_error_code(std::errc::file_exists));
    }
    // Replaces the permissions left by the umask, so that only the owner can enter the folder.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    return folder;
}

Task<AppManifest> AppInstaller::install(std::string appId, boost::urls::url from,
                                        std::optional<std::string> expectedHash, Progress progress) {
    actorChecker_.check();
    // The id becomes part of paths in the temporary folder and under appsDirectory_, where "../x"
    // would name a place outside, so it is checked before the first path is built.
    if (!isPlainPathComponent(appId)) throw AppInstallerError::invalidBundle(appId);
    log(tag, "Installing " + appId + " from " + std::string(from.buffer()));

    // Lives in the coroutine's frame, so the folder is removed on return and on every throw below.
    WorkFolder work(makeWorkFolder(appId + "-"));
    const fs::path zipPath = work.path() / (appId + ".zip");
    const fs::path extractPath = work.path() / appId;
    report(progress, 0.1);

    const fs::path downloadPath = work.path() / "download";
    // The download stops being acceptable unless the status is exactly 200; another success code
    // such as 204 is refused too.
    long status = co_await Http::download(std::string(from.buffer()), downloadPath, maxBundleBytes);
    if (status != 200) throw AppInstallerError::downloadFailed("HTTP " + std::to_string(status));
    fs::rename(downloadPath, zipPath);
    report(progress, 0.4);

    // The comparison comes before unpacking, so a mismatched archive is never extracted. Letter
    // case is ignored: "AB12" matches "ab12". Without an expected hash the step is skipped.
    if (expectedHash) {
        std::string actual = co_await computeSHA256(zipPath);
        if (lowercase(actual) != lowercase(*expectedHash)) {
            removeQuietly(zipPath);
            throw AppInstallerError::hashMismatch(*expectedHash, actual);
        }
        log(tag, "Hash verified: " + actual);
    }
    report(progress, 0.5);

    co_await extractZip(zipPath, extractPath);
    report(progress, 0.7);

    AppManifest manifest = validateBundle(extractPath);
    report(progress, 0.8);

    // The destination is named after the requested id, so a bundle with another id would sit under
    // the wrong name.
    if (manifest.id != appId) {
        removeQuietly(extractPath);
        throw AppInstallerError::appIdMismatch(appId, manifest.id);
    }
    // The installed copy is replaced from here on, so a check that can refuse the bundle belongs
    // above this line.
    fs::path destination = co_await placeApp(extractPath, appId);
    report(progress, 0.9);

    removeQuietly(zipPath);
    report(progress, 1.0);

    // The manifest was read in the work folder, which the app has now left.
    manifest.bundlePath = destination;
    log(tag, "Installed " + manifest.name + " v" + manifest.version);
    co_return manifest;
}

// No id is known beforehand, so it is taken from the manifest and must pass the path check before
// placeApp() uses it. The archive is read where it lies and is not removed.
Task<AppManifest> AppInstaller::installFromLocalFile(fs::path file, Progress progress) {
    actorChecker_.check();
    log(tag, "Installing from local file: " + file.string());
    WorkFolder work(makeWorkFolder("local-install-"));
    report(progress, 0.2);

    co_await extractZip(file, work.path());
    report(progress, 0.5);

    AppManifest manifest = validateBundle(work.path());
    report(progress, 0.7);

    if (!isPlainPathComponent(manifest.id)) throw AppInstallerError::invalidBundle(manifest.id);
    // The work folder itself is moved into place, so after a rename its guard finds nothing left
    // to delete.
    fs::path destination = co_await placeApp(work.path(), manifest.id);
    report(progress, 0.9);
    report(progress, 1.0);

    manifest.bundlePath = destination;
    log(tag, "Installed " + manifest.name + " v" + manifest.version + " from local file");
    co_return manifest;
}

Task<void> AppInstaller::uninstall(std::string appId) {
    actorChecker_.check();
    // An id that can't be a folder name can't belong to an installed app, so it gets the same
    // error as a missing one.
    if (!isPlainPathComponent(appId)) throw AppInstallerError::appNotInstalled(appId);
    const fs::path folder = appsDirectory_ / appId;
    if (!existsAtAll(folder)) throw AppInstallerError::appNotInstalled(appId);
    // If the entry is a symlink, remove_all() removes the link and not its target.
    fs::remove_all(folder);
    log(tag, "Uninstalled " + appId);
    co_return;
}

AppManifest AppInstaller::validateBundle(const fs::path& folder) {
    const fs::path manifestPath = folder / "manifest.json";
    if (!fs::exists(manifestPath)) throw AppInstallerError::invalidBundle("Missing manifest.json");
    AppManifest manifest = AppManifest::read(manifestPath);
    // Runs before the entry is joined to the folder, because an absolute entry path would replace
    // the folder in that join.
    if (auto problem = manifest.pathLeavingBundle()) throw AppInstallerError::invalidBundle(*problem);
    // An empty entry, or one naming a folder, would "exist" as the bundle folder itself and
    // install an app that has no page to open.
    if (manifest.entry.empty()) throw AppInstallerError::invalidBundle("The manifest names no entry file");
    if (!fs::is_regular_file(folder / manifest.entry)) {
        throw AppInstallerError::invalidBundle("Missing entry file: " + manifest.entry);
    }
    return manifest;
}

Task<fs::path> AppInstaller::placeApp(fs::path extracted, std::string appId) {
    const fs::path destination = appsDirectory_ / appId;
    // A rename can't replace a folder that has contents, so the previous version has to go first.
    if (existsAtAll(destination)) fs::remove_all(destination);
    fs::create_directories(appsDirectory_);
    std::error_code error;
    fs::rename(extracted, destination, error);
    // A rename can't cross file systems, as when the temporary folder is held in memory and the
    // apps are on disk; that one error leads to the copy, and others are thrown.
    if (error == std::errc::cross_device_link) {
        co_await moveAcrossFileSystems(extracted, destination);
    } else if (error) {
        throw fs::filesystem_error("Cannot move the app into place", extracted, destination, error);
    }
    co_return destination;
}

}  // namespace folivar
