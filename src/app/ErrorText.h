#pragma once

#include "platform/Error.h"

#include <exception>
#include <string>

namespace folivar {

// How the shell writes a failure. `<error>` in a log line: our errors' case and payload
// (diagnostic()), other exceptions' own text. `<error message>`: the fixed English message a
// user sees (message()), other exceptions' own text.
inline std::string errorDiagnostic(const std::exception& error) {
    if (auto* ours = dynamic_cast<const Error*>(&error)) return ours->diagnostic();
    return error.what();
}

inline std::string errorMessage(const std::exception& error) {
    if (auto* ours = dynamic_cast<const Error*>(&error)) return ours->message();
    return error.what();
}

}  // namespace folivar
