#pragma once

#include <string_view>

namespace folivar {

// The script injected into every app page at document start (PageScript.js, embedded into the
// program when it is built).
std::string_view pageScriptSource();

}  // namespace folivar
