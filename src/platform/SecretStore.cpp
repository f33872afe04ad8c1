/*
 * Wraps libsecret's synchronous calls for storing, looking up and removing one password item. The
 * three calls share itemSchema() and name the item by the same service and account attributes,
 * which is how a later lookup finds what was stored. Failures leave through throwFailure(), which
 * turns a GError into a SecretStoreError.
 */
#include "platform/SecretStore.h"

#include <libsecret/secret.h>

#include <memory>

namespace folivar {
namespace {

// Items are told apart by their two attributes alone, not by the schema name, so an item is
// the same whichever tool wrote it (as with a generic password of a macOS keychain).
const SecretSchema* itemSchema() {
    // Built once, at first use, and static because libsecret gets a pointer to it. The null name
    // ends the attribute list.
    static const SecretSchema schema = [] {
        SecretSchema value{};
        value.name = "one.qorvel.folivar.GenericPassword";
        value.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        value.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        value.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        value.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return value;
    }();
    return &schema;
}

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// Takes ownership of raw and frees it as the exception leaves; the texts are copied into strings
// first. A null raw gives code 0 and an empty domain.
[[noreturn]] void throwFailure(GError* raw) {
    std::unique_ptr<GError, ErrorFree> error(raw);
    if (!error) throw SecretStoreError(0, "", "the Secret Service failed without a reason");
    throw SecretStoreError(error->code, g_quark_to_string(error->domain), error->message ? error->message : "");
}

}  // namespace

SecretStoreError::SecretStoreError(std::int32_t code, std::string domain, std::string detail)
    : code_(code), domain_(std::move(domain)), detail_(std::move(detail)) {}

std::string SecretStoreError::message() const { return "Secret Service error " + std::to_string(code_) + ": " + detail_; }

std::string SecretStoreError::diagnostic() const {
    return "SecretStoreError(" + domain_ + ", " + std::to_string(code_) + "): " + detail_;
}

void SecretStore::store(const std::string& service, const std::string& account, const std::string& label,
                        const std::string& secret) {
    // The explicit size keeps NUL bytes inside the secret, where a C string would end at the first
    // one.
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_binary_sync(itemSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr,
                                          &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (!stored) throwFailure(error);
}

std::optional<std::string> SecretStore::lookup(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    std::unique_ptr<SecretValue, ValueUnref> value(secret_password_lookup_binary_sync(
        itemSchema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr));
    // A null value means either a failure or no such item, so the error is tested first.
    if (error) throwFailure(error);
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes, length);
}

bool SecretStore::clear(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(itemSchema(), nullptr, &error, "service", service.c_str(),
                                                        "account", account.c_str(), nullptr);
    // FALSE likewise covers both a failure and an absent item; the error tells them apart.
    if (error) throwFailure(error);
    return removed;
}

}  // namespace folivar
