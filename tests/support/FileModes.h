#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace folivar::test {

// The permission bits (e.g. 0700) of a file or folder, the link itself for a link.
unsigned modeOf(const std::filesystem::path& path);

// The permission bits of `root` (as ".") and of every folder and file under it, by path
// relative to `root`.
std::map<std::string, unsigned> modesUnder(const std::filesystem::path& root);

// The entries of modesUnder(root) whose bits are not 0700 for a folder or 0600 for a file,
// with their bits in octal: empty when everything is private to its owner.
std::map<std::string, std::string> entriesOpenToOthers(const std::filesystem::path& root);

}  // namespace folivar::test
