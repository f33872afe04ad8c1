/*
 * Finds the text that describes a failure. The order of the casts matters: both system error types
 * get the bare description of their code, and what() serves only the rest.
 */
#include "platform/Error.h"

#include <boost/system/system_error.hpp>

#include <system_error>

namespace folivar {

const char* Error::what() const noexcept {
    try {
        // Kept in the object so that the returned pointer outlives this call.
        whatCache_ = message();
    } catch (...) {
        whatCache_ = "error";
    }
    return whatCache_.c_str();
}

std::string errorText(const std::exception& error) {
    if (auto* ours = dynamic_cast<const Error*>(&error)) return ours->message();
    if (auto* system = dynamic_cast<const boost::system::system_error*>(&error)) return system->code().message();
    if (auto* system = dynamic_cast<const std::system_error*>(&error)) return system->code().message();
    return error.what();
}

}  // namespace folivar
