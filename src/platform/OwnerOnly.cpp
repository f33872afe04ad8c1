/*
 * Creates folders and narrows the modes of folders, files and SQLite databases through POSIX
 * calls. createFolder() collects the missing part of a path, makes it from the outside in, then
 * passes the last folder to restrictFolder(). Parents that already existed keep their modes.
 */
#include "platform/OwnerOnly.h"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace folivar {

namespace fs = std::filesystem;

void OwnerOnly::createFolder(const fs::path& folder) {
    fs::path absolute = fs::absolute(folder).lexically_normal();
    // Otherwise "/a/b/" and "/a/b" would enter the walk below as two folders.
    if (!absolute.has_filename()) absolute = absolute.parent_path();  // a trailing "/"
    // The missing folders, from the outermost in.
    std::vector<fs::path> missing;
    std::error_code error;
    // symlink_status does not follow links, so a dangling link counts as present.
    for (fs::path path = absolute; path != path.root_path() && !fs::exists(fs::symlink_status(path, error));
         path = path.parent_path()) {
        missing.insert(missing.begin(), path);
    }
    // EEXIST is accepted because another process may create the folder after the walk;
    // is_directory() below then settles what it is.
    for (const auto& path : missing) {
        // mkdir's mode passes through the umask, which can only take bits away from 0700.
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            throw fs::filesystem_error("Cannot create folder", path, std::error_code(errno, std::generic_category()));
        }
    }
    if (!fs::is_directory(absolute)) {
        throw fs::filesystem_error("Not a folder", absolute, std::make_error_code(std::errc::not_a_directory));
    }
    restrictFolder(absolute);
}

void OwnerOnly::restrictFolder(const fs::path& folder) { ::chmod(folder.c_str(), 0700); }

void OwnerOnly::restrictFile(const fs::path& file) { ::chmod(file.c_str(), 0600); }

void OwnerOnly::restrictDatabaseFiles(const fs::path& database) {
    restrictFile(database);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) restrictFile(database.string() + suffix);
}

}  // namespace folivar
