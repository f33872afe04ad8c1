#include "platform/Error.h"

namespace folivar {

const char* Error::what() const noexcept {
    try {
        whatCache_ = message();
    } catch (...) {
        whatCache_ = "error";
    }
    return whatCache_.c_str();
}

}  // namespace folivar
