/*
 * Builds the paths of user and anonymous namespaces and answers questions about them from the
 * disk. Methods that take a user id test it as a plain path component before joining it to the
 * root, so an id cannot lead to another folder. Disk queries use the error-code forms of the
 * filesystem calls, so a failure reads as absent or empty instead of being thrown.
 */
#include "core/storage/UserDataDirectory.h"

#include "core/storage/DataDirectoryError.h"
#include "platform/PlainPathComponent.h"

#include <sqlite3.h>
#include <unistd.h>

#include <string_view>
#include <system_error>

namespace folivar {

namespace fs = std::filesystem;

namespace {

// The longest name the file system holding `folder` (or its nearest existing parent) allows.
long nameLimitAt(fs::path folder) {
    // A failed check counts as not existing, so the walk goes on upwards. It ends at the root, or
    // at an empty path when a relative folder has no existing parent.
    std::error_code error;
    while (!fs::exists(folder, error) && folder.has_relative_path()) folder = folder.parent_path();
    // pathconf gives -1 both on failure and when there is no limit; either way 255 is used.
    const long limit = pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? limit : 255;
}

// Whether SQLite opens a database at `file`: it refuses a path that, with the suffix it gives
// the database's journal, is longer than its file-system layer's limit.
bool sqliteOpensPath(const fs::path& file) {
    constexpr std::string_view journalSuffix = "-journal";
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    const std::size_t limit = vfs != nullptr ? static_cast<std::size_t>(vfs->mxPathname) : 512;
    // The absolute path is measured, since a relative one would look shorter than it is. With a
    // limit of 512 and the 8 bytes of the suffix, a path of 504 bytes passes and one of 505 does
    // not.
    return fs::absolute(file).string().size() + journalSuffix.size() <= limit;
}

}  // namespace

fs::path UserDataDirectory::getDataDirectory(const std::optional<std::string>& userId, const fs::path& rootDirectory) {
    if (!userId) return rootDirectory / "data" / "anonymous";
    if (!isPlainPathComponent(*userId)) throw DataDirectoryError::invalidUserId(*userId);
    return rootDirectory / "data" / "users" / *userId;
}

bool UserDataDirectory::canHoldUserId(const std::string& userId, const fs::path& rootDirectory) {
    if (!isPlainPathComponent(userId)) return false;
    const fs::path users = rootDirectory / "data" / "users";
    // Both sides count bytes, not characters, so a name in non-Latin script reaches the limit
    // sooner.
    if (static_cast<long>(userId.size()) > nameLimitAt(users)) return false;
    const std::string longestStoreId(36, 'x');
    return sqliteOpensPath(users / userId / "stores" / longestStoreId / "index.sqlite");
}

bool UserDataDirectory::userNamespaceExists(const std::string& userId, const fs::path& rootDirectory) {
    if (!isPlainPathComponent(userId)) return false;
    std::error_code error;
    return fs::exists(rootDirectory / "data" / "users" / userId / "platform.sqlite", error);
}

bool UserDataDirectory::anonymousHasData(const fs::path& rootDirectory) {
    std::error_code error;
    // An error, whether on opening or on a later step, ends the loop.
    for (fs::directory_iterator it(anonymousStoresDirectory(rootDirectory), error), end; !error && it != end;
         it.increment(error)) {
        if (!isInternalStoreName(it->path().filename().string())) return true;
    }
    return false;
}

std::vector<std::string> UserDataDirectory::listUserNamespaces(const fs::path& rootDirectory) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(rootDirectory / "data" / "users", error), end; !error && it != end;
         it.increment(error)) {
        // Kept apart from the loop's own error, so that one entry that cannot be examined is
        // skipped without ending the listing.
        std::error_code existsError;
        if (fs::exists(it->path() / "platform.sqlite", existsError)) names.push_back(it->path().filename().string());
    }
    return names;
}

fs::path UserDataDirectory::anonymousStoresDirectory(const fs::path& rootDirectory) {
    return rootDirectory / "data" / "anonymous" / "stores";
}

bool UserDataDirectory::isInternalStoreName(const std::string& name) {
    return !name.empty() && (name.front() == '_' || name.front() == '.');
}

}  // namespace folivar
