#pragma once

#include <string_view>

namespace folivar {

// True when `name` can be used as one folder or file name inside a folder of ours without
// leaving it: not empty, not "." or "..", and free of "/" and of the NUL character.
// Ids that reach us from pages or peers pass this test before they name anything on disk.
bool isPlainPathComponent(std::string_view name);

}  // namespace folivar
