/*
 * Checks that the secret store keeps one secret per pair of service and account, and that it
 * reports failure by throwing when no Secret Service answers. The two fixture aliases pick the
 * keychain set-up a test needs; with the wrong one the fixture's SetUp fails and the test body
 * does not run. The keyring tests clear what they stored, since the items live in the keyring and
 * not in the test object.
 */
#include "platform/SecretStore.h"

#include "core/auth/keyring/KeyringSession.h"

#include <gtest/gtest.h>

namespace folivar {
namespace {

using KeyringSecretStore = test::KeyringTest;
using NoSecretServiceSecretStore = test::NoSecretServiceTest;

TEST_F(KeyringSecretStore, StoresLooksUpReplacesAndClearsOneItemPerServiceAndAccount) {
    EXPECT_EQ(SecretStore::lookup("svc.a", "acct"), std::nullopt);

    // Three items that differ in the service or the account alone, so a lookup or clear that
    // matched on one of the two would hit a neighbour.
    SecretStore::store("svc.a", "acct", "label", "first");
    SecretStore::store("svc.a", "other", "label", "other account");
    SecretStore::store("svc.b", "acct", "label", "other service");
    EXPECT_EQ(SecretStore::lookup("svc.a", "acct"), "first");

    SecretStore::store("svc.a", "acct", "label", "second");
    EXPECT_EQ(SecretStore::lookup("svc.a", "acct"), "second");

    EXPECT_TRUE(SecretStore::clear("svc.a", "acct"));
    EXPECT_EQ(SecretStore::lookup("svc.a", "acct"), std::nullopt);
    // Clearing an absent item is no error: the result only tells whether something was removed.
    EXPECT_FALSE(SecretStore::clear("svc.a", "acct"));

    EXPECT_EQ(SecretStore::lookup("svc.a", "other"), "other account");
    EXPECT_EQ(SecretStore::lookup("svc.b", "acct"), "other service");
    SecretStore::clear("svc.a", "other");
    SecretStore::clear("svc.b", "acct");
}

TEST_F(KeyringSecretStore, KeepsTheExactBytes) {
    // The length is passed because building the string from the bare literal would stop at the NUL
    // and keep just "nul".
    const std::string secret("nul\0inside, \xc3\xa9, and \xff", 20);
    SecretStore::store("svc.bytes", "acct", "label", secret);
    EXPECT_EQ(SecretStore::lookup("svc.bytes", "acct"), secret);
    SecretStore::clear("svc.bytes", "acct");
}

TEST_F(NoSecretServiceSecretStore, EveryCallFailsWithTheServicesErrorCode) {
    try {
        SecretStore::store("svc", "acct", "label", "the-secret-value");
        // FAIL() returns from the test, so lookup and clear are not tried once a store has wrongly
        // succeeded.
        FAIL() << "stored without a Secret Service";
    } catch (const SecretStoreError& error) {
        EXPECT_NE(error.code(), 0);
        EXPECT_FALSE(error.domain().empty());
        // Errors can end up in logs, so neither text may repeat the secret that was being stored.
        EXPECT_EQ(error.message().find("the-secret-value"), std::string::npos);
        EXPECT_EQ(error.diagnostic().find("the-secret-value"), std::string::npos);
    }
    EXPECT_THROW(SecretStore::lookup("svc", "acct"), SecretStoreError);
    EXPECT_THROW(SecretStore::clear("svc", "acct"), SecretStoreError);
}

}  // namespace
}  // namespace folivar
