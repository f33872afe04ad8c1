/*
 * Collects permission bits without following links, then filters them down to the entries that
 * differ from the private modes.
 */
#include "support/FileModes.h"

#include <cstdio>

#include <sys/stat.h>

namespace folivar::test {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    // Drops the file type but keeps setuid, setgid and sticky: 0100644 becomes 0644.
    return info.st_mode & 07777;
}

std::map<std::string, unsigned> modesUnder(const fs::path& root) {
    std::map<std::string, unsigned> modes{{".", modeOf(root)}};
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        modes[entry.path().lexically_relative(root).string()] = modeOf(entry.path());
    }
    return modes;
}

std::map<std::string, std::string> entriesOpenToOthers(const fs::path& root) {
    std::map<std::string, std::string> open;
    for (const auto& [name, mode] : modesUnder(root)) {
        // Whatever is not a folder, links included, must be 0600. A folder with 02700 is listed as
        // "2700".
        const unsigned expected = fs::is_directory(fs::symlink_status(root / name)) ? 0700 : 0600;
        if (mode != expected) {
            char octal[16];
            std::snprintf(octal, sizeof octal, "%o", mode);
            open[name] = octal;
        }
    }
    return open;
}

}  // namespace folivar::test
