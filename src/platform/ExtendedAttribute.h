#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace folivar {

// One extended attribute of a file or folder: a short named text the file system keeps with
// the inode, so it stays with the file through renames and hard links and is replaced with it.
// Where the file system keeps none (or refuses it), set() answers false and get() nothing;
// callers treat the attribute as a help they can do without. Safe from any thread.
struct ExtendedAttribute {
    std::string_view name;
    std::string_view value;

    // Gives the open file the attribute; false when the file system refused.
    bool setOn(int fd) const;
    bool setOn(const std::filesystem::path& path) const;
    // Gives the file open as `to` every attribute of the file open as `from` that it takes.
    static void copyAll(int from, int to);
    // The attribute's value, or nothing when the file has none or cannot be read.
    static std::optional<std::string> get(const std::filesystem::path& path, std::string_view name);
};

}  // namespace folivar
