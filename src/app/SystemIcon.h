#pragma once

#include <string>

namespace folivar {

// The freedesktop symbolic icon that stands for a system image named by the screens.
std::string systemIcon(const std::string& systemImageName);

}  // namespace folivar
