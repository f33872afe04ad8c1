/*
 * Finds the user's base folders from environment variables, falling back to home() and from there
 * to the password database.
 */
#include "platform/Paths.h"

#include <cstdlib>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace folivar {
namespace {

std::filesystem::path fromEnvironment(const char* variable, const char* fallbackUnderHome) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return value;
    return Paths::home() / fallbackUnderHome;
}

}  // namespace

std::filesystem::path Paths::home() {
    const char* value = std::getenv("HOME");
    if (value && value[0] == '/') return value;
    // getpwuid_r puts its strings in this buffer, so pw_dir is valid while the buffer lives; the
    // returned path copies it. A user without an entry also gives 0, with result left null.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir) {
        return result->pw_dir;
    }
    throw std::runtime_error("Cannot determine the home folder");
}

std::filesystem::path Paths::dataHome() { return fromEnvironment("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path Paths::configHome() { return fromEnvironment("XDG_CONFIG_HOME", ".config"); }

}  // namespace folivar
