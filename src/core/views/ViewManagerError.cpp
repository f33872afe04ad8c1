/*
 * Builds two texts for each error kind, adding the view id just for viewNotFound.
 */
#include "core/views/ViewManagerError.h"

namespace folivar {

std::string ViewManagerError::message() const {
    switch (kind_) {
        case Kind::viewNotFound: return "View not found: " + viewId_;
        case Kind::systemStoreNotAvailable: return "System store is not available";
    }
    // Reached only if kind_ holds no enumerator's value; it keeps the function from ending without
    // a result.
    return "System store is not available";
}

std::string ViewManagerError::diagnostic() const {
    switch (kind_) {
        case Kind::viewNotFound: return "viewNotFound(\"" + viewId_ + "\")";
        case Kind::systemStoreNotAvailable: return "systemStoreNotAvailable";
    }
    return "systemStoreNotAvailable";
}

}  // namespace folivar
