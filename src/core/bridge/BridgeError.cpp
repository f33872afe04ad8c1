/*
 * Builds the bridge's errors and words them on demand. The named factories fix the kind and move
 * their text into the payload; invalidParameter alone fills the reason too. from() sends a storage
 * refusal through the same factories, and message() and diagnostic() assemble their strings later
 * from the stored kind and texts.
 */
#include "core/bridge/BridgeError.h"

namespace folivar {

BridgeError BridgeError::unknownMessageType(std::string type) { return {Kind::unknownMessageType, std::move(type)}; }
BridgeError BridgeError::missingParameter(std::string name) { return {Kind::missingParameter, std::move(name)}; }
BridgeError BridgeError::invalidParameter(std::string name, std::string reason) {
    return {Kind::invalidParameter, std::move(name), std::move(reason)};
}
BridgeError BridgeError::storeNotFound(std::string storeId) { return {Kind::storeNotFound, std::move(storeId)}; }
BridgeError BridgeError::documentNotFound(std::string key) { return {Kind::documentNotFound, std::move(key)}; }
BridgeError BridgeError::operationFailed(std::string detail) { return {Kind::operationFailed, std::move(detail)}; }
BridgeError BridgeError::storeAccessDenied(std::string storeId) {
    return {Kind::storeAccessDenied, std::move(storeId)};
}

BridgeError BridgeError::from(const StoreKeyError& refusal) {
    switch (refusal.kind()) {
        case StoreKeyError::Kind::invalidKey: return invalidParameter("key", refusal.payload());
        case StoreKeyError::Kind::documentNotFound: return documentNotFound(refusal.payload());
        case StoreKeyError::Kind::documentDamaged:
            // Damage has no kind of its own here, so it travels as operationFailed, and message()
            // puts "Operation failed: " in front of this text.
            return operationFailed("the document file of " + refusal.payload() + " is damaged");
    }
    // Reached only when the kind matches no case above. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point out a new one.
    return operationFailed(refusal.message());
}

std::string BridgeError::message() const {
    switch (kind_) {
        case Kind::unknownMessageType: return "Unknown message type: " + payload_;
        case Kind::missingParameter: return "Missing required parameter: " + payload_;
        case Kind::invalidParameter: return "Invalid parameter '" + payload_ + "': " + reason_;
        case Kind::storeNotFound: return "Store not found: " + payload_;
        case Kind::documentNotFound: return "Document not found: " + payload_;
        case Kind::operationFailed: return "Operation failed: " + payload_;
        case Kind::storeAccessDenied:
            return "Access denied to store: " + payload_ + ". The view is not configured for this store.";
    }
    return {};
}

std::string BridgeError::diagnostic() const {
    // Indexed by the number of the kind, so the names must stand in the order of Kind in the
    // header and grow with it.
    static constexpr const char* kNames[] = {"unknownMessageType", "missingParameter", "invalidParameter",
                                             "storeNotFound",      "documentNotFound", "operationFailed",
                                             "storeAccessDenied"};
    std::string text = std::string(kNames[static_cast<int>(kind_)]) + "(\"" + payload_ + "\"";
    if (kind_ == Kind::invalidParameter) text += ", \"" + reason_ + "\"";
    return text + ")";
}

}  // namespace folivar
