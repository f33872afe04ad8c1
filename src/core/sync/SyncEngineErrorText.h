#pragma once

#include "platform/Error.h"

#include <boost/system/system_error.hpp>

#include <exception>
#include <string>
#include <system_error>

namespace folivar::sync_detail {

// The text a log line shows for a failure: our errors' messages, the system's descriptions.
inline std::string errorText(const std::exception& error) {
    if (auto* ours = dynamic_cast<const Error*>(&error)) return ours->message();
    if (auto* system = dynamic_cast<const boost::system::system_error*>(&error)) return system->code().message();
    if (auto* system = dynamic_cast<const std::system_error*>(&error)) return system->code().message();
    return error.what();
}

}  // namespace folivar::sync_detail
