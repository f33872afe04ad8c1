/*
 * Reads, sets and copies extended attributes through the Linux xattr calls. Failures come back as
 * false or nothing, or are passed over when copying, and none is thrown as an error.
 */
#include "platform/ExtendedAttribute.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include <sys/xattr.h>

namespace folivar {

bool ExtendedAttribute::setOn(int fd) const {
    // The name is a view that need not end in a NUL, hence the copy. Flags of 0 create the
    // attribute or replace its value.
    return ::fsetxattr(fd, std::string(name).c_str(), value.data(), value.size(), 0) == 0;
}

bool ExtendedAttribute::setOn(const std::filesystem::path& path) const {
    return ::setxattr(path.c_str(), std::string(name).c_str(), value.data(), value.size(), 0) == 0;
}

void ExtendedAttribute::copyAll(int from, int to) {
    const ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size <= 0) return;
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t listed = ::flistxattr(from, names.data(), names.size());
    if (listed <= 0) return;
    // The list may have shrunk since its size was asked.
    names.resize(static_cast<std::size_t>(listed));
    // The list is of names each ended by a NUL.
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.c_str() + at;
        // Moves on before any continue below. With "user.a" first, the next name starts at 6 + 1 =
        // 7.
        at += std::strlen(name) + 1;
        const ssize_t length = ::fgetxattr(from, name, nullptr, 0);
        // One unreadable attribute does not keep the others from being copied.
        if (length < 0) continue;
        std::string value(static_cast<std::size_t>(length), '\0');
        const ssize_t read = ::fgetxattr(from, name, value.data(), value.size());
        if (read >= 0) ::fsetxattr(to, name, value.data(), static_cast<std::size_t>(read), 0);
    }
}

std::optional<std::string> ExtendedAttribute::get(const std::filesystem::path& path, std::string_view name) {
    // One call for the values this system writes (keys, numbers); a longer one asks its size.
    std::array<char, 512> buffer{};
    const std::string attribute(name);
    ssize_t size = ::getxattr(path.c_str(), attribute.c_str(), buffer.data(), buffer.size());
    if (size >= 0) return std::string(buffer.data(), static_cast<std::size_t>(size));
    // ERANGE means the value exists but is longer than the 512 bytes of the buffer; other errors
    // end the search.
    if (errno != ERANGE) return std::nullopt;
    size = ::getxattr(path.c_str(), attribute.c_str(), nullptr, 0);
    if (size < 0) return std::nullopt;
    std::string value(static_cast<std::size_t>(size), '\0');
    size = ::getxattr(path.c_str(), attribute.c_str(), value.data(), value.size());
    if (size < 0) return std::nullopt;
    value.resize(static_cast<std::size_t>(size));
    return value;
}

}  // namespace folivar
