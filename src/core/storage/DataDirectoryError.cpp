/*
 * Builds two texts from the stored kind and strings: a sentence from message() and a call-like
 * form with quoted arguments from diagnostic().
 */
#include "core/storage/DataDirectoryError.h"

namespace folivar {

std::string DataDirectoryError::message() const {
    switch (kind_) {
        case Kind::invalidUserId: return "Invalid user id for a data folder: " + payload_;
        case Kind::inUse: return "The data folder " + payload_ + " is already in use by another Folivar process";
        case Kind::cannotLock: return "The data folder " + payload_ + " cannot be locked: " + reason_;
    }
    // With no default case above, a compiler can warn about an unhandled Kind; such a kind would
    // give an empty text.
    return {};
}

std::string DataDirectoryError::diagnostic() const {
    switch (kind_) {
        case Kind::invalidUserId: return "invalidUserId(\"" + payload_ + "\")";
        case Kind::inUse: return "inUse(\"" + payload_ + "\")";
        case Kind::cannotLock: return "cannotLock(\"" + payload_ + "\", \"" + reason_ + "\")";
    }
    return {};
}

}  // namespace folivar
