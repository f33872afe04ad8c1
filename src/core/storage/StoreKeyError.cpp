#include "core/storage/StoreKeyError.h"

namespace folivar {

// The texts pages have always received for these refusals; log lines show them too.
std::string StoreKeyError::message() const {
    switch (kind_) {
        case Kind::invalidKey: return "Invalid parameter 'key': " + payload_;
        case Kind::documentNotFound: return "Document not found: " + payload_;
        case Kind::documentDamaged: return "Operation failed: the document file of " + payload_ + " is damaged";
    }
    return {};
}

std::string StoreKeyError::diagnostic() const {
    switch (kind_) {
        case Kind::invalidKey: return "invalidKey(\"" + payload_ + "\")";
        case Kind::documentNotFound: return "documentNotFound(\"" + payload_ + "\")";
        case Kind::documentDamaged: return "documentDamaged(\"" + payload_ + "\")";
    }
    return {};
}

}  // namespace folivar
