#include "core/storage/DataDirectoryError.h"

namespace folivar {

std::string DataDirectoryError::message() const { return "Invalid user id for a data folder: " + userId_; }

std::string DataDirectoryError::diagnostic() const { return "invalidUserId(\"" + userId_ + "\")"; }

}  // namespace folivar
