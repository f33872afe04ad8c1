#pragma once

#include "platform/Error.h"

#include <string>

namespace folivar {

// A store's refusal of a key: one that may not get a document of its own (it holds the NUL
// character, its document file name is too long, or another key already uses that file), or
// one without a loaded document where the operation needs one, or one whose document file is
// damaged (kept, but it does not read). The bridge passes it to pages as BridgeError with the
// same message.
class StoreKeyError : public Error {
public:
    enum class Kind { invalidKey, documentNotFound, documentDamaged };

    static StoreKeyError invalidKey(std::string reason) { return {Kind::invalidKey, std::move(reason)}; }
    static StoreKeyError documentNotFound(std::string key) { return {Kind::documentNotFound, std::move(key)}; }
    static StoreKeyError documentDamaged(std::string key) { return {Kind::documentDamaged, std::move(key)}; }

    Kind kind() const { return kind_; }
    // Why the key is refused (invalidKey), or the key (documentNotFound, documentDamaged).
    const std::string& payload() const { return payload_; }

    std::string message() const override;
    std::string diagnostic() const override;

private:
    StoreKeyError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::string payload_;
};

}  // namespace folivar
