/*
 * Rules out the special names, then searches for the two bytes a POSIX file name cannot contain.
 */
#include "platform/PlainPathComponent.h"

namespace folivar {

bool isPlainPathComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace folivar
