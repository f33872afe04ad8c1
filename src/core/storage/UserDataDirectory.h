#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace folivar {

// Where each user's data lives under the root data folder:
//
//   <root>/data/anonymous/           the namespace used without an account
//   <root>/data/users/<userId>/      one namespace per signed-in user (the id unchanged)
//
// A namespace holds platform.sqlite (its presence marks the namespace as existing),
// dirty-tracker.json and stores/<storeId>/. Store folders whose names begin with "_" or "."
// belong to the namespace itself and never count as the user's data.
//
// Static, stateless and synchronous; callable from any thread. A user id names a folder only
// when it is one plain path component; no operation touches the disk for any other id.
class UserDataDirectory {
public:
    // The namespace folder of `userId`, or of the anonymous user when absent. Nothing is created
    // or checked on disk. Throws DataDirectoryError for a user id that is not a plain component.
    static std::filesystem::path getDataDirectory(const std::optional<std::string>& userId,
                                                  const std::filesystem::path& rootDirectory);

    // Whether `userId` can name a namespace here that the program can use: a plain path component
    // no longer than the file system under <root> allows for a name, whose session databases
    // (a store's index, named by our 36-character store ids) have paths SQLite opens. Reads only
    // the file system's name limit; creates nothing.
    static bool canHoldUserId(const std::string& userId, const std::filesystem::path& rootDirectory);

    // Whether <root>/data/users/<userId>/platform.sqlite exists; false for an invalid id.
    static bool userNamespaceExists(const std::string& userId, const std::filesystem::path& rootDirectory);

    // Whether the anonymous stores folder lists at least one store of the user's own (a name
    // beginning neither with "_" nor "."). A missing or unreadable folder counts as empty.
    static bool anonymousHasData(const std::filesystem::path& rootDirectory);

    // The names of the folders under <root>/data/users/ that hold a platform.sqlite, in listing
    // order; empty when the folder is missing or cannot be read.
    static std::vector<std::string> listUserNamespaces(const std::filesystem::path& rootDirectory);

    // <root>/data/anonymous/stores
    static std::filesystem::path anonymousStoresDirectory(const std::filesystem::path& rootDirectory);

    // True for a store folder name that belongs to the namespace itself ("_system", hidden names).
    static bool isInternalStoreName(const std::string& name);
};

}  // namespace folivar
