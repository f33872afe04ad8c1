/*
 * Turns an error's kind and payload into two texts: a readable sentence from message() and a
 * code-like form naming the kind from diagnostic().
 */
#include "core/sync/SyncError.h"

namespace folivar {

std::string SyncError::message() const {
    switch (kind_) {
    case Kind::storeNotFound:
        return "Store not found: " + payload_;
    case Kind::sharingError:
        // The payload is the whole text, so a timed-out request reads "Request timed out" without
        // a prefix.
        return payload_;
    case Kind::notConnected:
        return "Not connected to relay";
    case Kind::notAuthenticated:
        return "Not authenticated - please log in";
    case Kind::encodingError:
        return "Failed to encode message";
    case Kind::invalidURL:
        return "Invalid relay URL";
    }
    // Reached only if the kind matches no enumerator.
    return "Unknown sync error";
}

std::string SyncError::diagnostic() const {
    switch (kind_) {
    case Kind::storeNotFound:
        // The payload is quoted but not escaped.
        return "SyncError.storeNotFound(\"" + payload_ + "\")";
    case Kind::sharingError:
        return "SyncError.sharingError(\"" + payload_ + "\")";
    case Kind::notConnected:
        return "SyncError.notConnected";
    case Kind::notAuthenticated:
        return "SyncError.notAuthenticated";
    case Kind::encodingError:
        return "SyncError.encodingError";
    case Kind::invalidURL:
        return "SyncError.invalidURL";
    }
    return "SyncError.unknown";
}

}  // namespace folivar
