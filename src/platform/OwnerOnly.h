#pragma once

#include <filesystem>

namespace folivar {

// Keeps the user's data away from other local accounts: folders are made 0700 and files
// 0600, whatever the process umask allows. Files written through AtomicFile are 0600
// already; this is for folders and for files another library creates (SQLite databases).
// Safe from any thread.
class OwnerOnly {
public:
    // Creates `folder` and any missing parent folders, each new one with mode 0700, and sets
    // `folder` itself to 0700 when it already existed (data of an earlier version). Throws
    // std::filesystem::filesystem_error when a folder cannot be created; a mode that cannot be
    // changed on an existing folder (not ours, read-only) is left as it is.
    static void createFolder(const std::filesystem::path& folder);

    // Sets an existing folder to mode 0700. Nothing happens when it does not exist or its mode
    // cannot be changed.
    static void restrictFolder(const std::filesystem::path& folder);

    // Sets an existing file to mode 0600. Nothing happens when it does not exist or its mode
    // cannot be changed.
    static void restrictFile(const std::filesystem::path& file);

    // restrictFile() for an SQLite database and the journal files beside it. Called right after
    // opening, before the first write: journal files that SQLite creates later take the
    // database file's mode.
    static void restrictDatabaseFiles(const std::filesystem::path& database);
};

}  // namespace folivar
