#pragma once

#include "platform/Error.h"

#include <cstdint>
#include <optional>
#include <string>

namespace folivar {

// A failed call to the Secret Service. code() is the GError code of the failure, domain() its
// GError domain. The text comes from the service and never holds the secret.
class SecretStoreError : public Error {
public:
    SecretStoreError(std::int32_t code, std::string domain, std::string detail);

    std::int32_t code() const { return code_; }
    const std::string& domain() const { return domain_; }

    std::string message() const override;
    std::string diagnostic() const override;

private:
    std::int32_t code_;
    std::string domain_;
    std::string detail_;
};

// The keychain: secrets kept by the desktop's Secret Service (gnome-keyring, KWallet, ...)
// through libsecret, one item per pair of attributes `service` and `account`, in the default
// collection. The secret is stored as the exact bytes given (content type text/plain) and
// never leaves this class except as the result of lookup().
//
// Calls are synchronous D-Bus round trips; the caller's thread waits (an actor on the core
// executor calls them inside one step, so its operations cannot interleave halfway). Safe from
// any thread. Each call throws SecretStoreError when the service cannot be reached or refuses.
class SecretStore {
public:
    // Adds the item, replacing one with the same service and account.
    static void store(const std::string& service, const std::string& account, const std::string& label,
                      const std::string& secret);

    // The secret of the item, or nothing when there is no such item.
    static std::optional<std::string> lookup(const std::string& service, const std::string& account);

    // Removes the item; answers whether there was one.
    static bool clear(const std::string& service, const std::string& account);
};

}  // namespace folivar
