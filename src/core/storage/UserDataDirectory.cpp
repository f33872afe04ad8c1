#include "core/storage/UserDataDirectory.h"

#include "core/storage/DataDirectoryError.h"
#include "platform/PlainPathComponent.h"

#include <system_error>

namespace folivar {

namespace fs = std::filesystem;

fs::path UserDataDirectory::getDataDirectory(const std::optional<std::string>& userId, const fs::path& rootDirectory) {
    if (!userId) return rootDirectory / "data" / "anonymous";
    if (!isPlainPathComponent(*userId)) throw DataDirectoryError::invalidUserId(*userId);
    return rootDirectory / "data" / "users" / *userId;
}

bool UserDataDirectory::userNamespaceExists(const std::string& userId, const fs::path& rootDirectory) {
    if (!isPlainPathComponent(userId)) return false;
    std::error_code error;
    return fs::exists(rootDirectory / "data" / "users" / userId / "platform.sqlite", error);
}

bool UserDataDirectory::anonymousHasData(const fs::path& rootDirectory) {
    std::error_code error;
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
