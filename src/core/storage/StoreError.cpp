#include "core/storage/StoreError.h"

namespace folivar {

std::string StoreError::message() const {
    switch (kind_) {
        case Kind::storeNotFound: return "Store not found: " + storeId_;
        case Kind::invalidMetadata: return "Invalid store metadata";
    }
    return "Invalid store metadata";
}

std::string StoreError::diagnostic() const {
    switch (kind_) {
        case Kind::storeNotFound: return "storeNotFound(\"" + storeId_ + "\")";
        case Kind::invalidMetadata: return "invalidMetadata";
    }
    return "invalidMetadata";
}

}  // namespace folivar
