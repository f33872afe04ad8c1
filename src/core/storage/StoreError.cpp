/*
 * Turns a store error's kind, plus the store id where it matters, into two texts: a readable
 * sentence and a compact form shaped like the factory call.
 */
#include "core/storage/StoreError.h"

namespace folivar {

std::string StoreError::message() const {
    switch (kind_) {
        case Kind::storeNotFound: return "Store not found: " + storeId_;
        case Kind::invalidMetadata: return "Invalid store metadata";
        case Kind::invalidStoreId: return "Invalid store id: " + storeId_;
        case Kind::systemStoreNotDeletable: return "The system store cannot be deleted";
    }
    // Reached only if kind_ holds no listed enumerator; without a default label, compilers can
    // warn about an unhandled new kind.
    return "Invalid store metadata";
}

std::string StoreError::diagnostic() const {
    switch (kind_) {
        case Kind::storeNotFound: return "storeNotFound(\"" + storeId_ + "\")";
        case Kind::invalidMetadata: return "invalidMetadata";
        // For the id a/b this gives invalidStoreId("a/b").
        case Kind::invalidStoreId: return "invalidStoreId(\"" + storeId_ + "\")";
        case Kind::systemStoreNotDeletable: return "systemStoreNotDeletable";
    }
    return "invalidMetadata";
}

}  // namespace folivar
