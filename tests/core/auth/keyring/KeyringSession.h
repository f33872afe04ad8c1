#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace folivar::test {

// Each test of this program needs a known keychain set-up; FOLIVAR_TEST_KEYRING names the one
// its runner made ("session": private D-Bus session with an unlocked gnome-keyring, made by
// with-keyring.sh; "unreachable": no Secret Service on the bus address). A test run any
// other way fails here rather than touching whatever keyring the caller's session has.
class KeychainSetUp : public ::testing::Test {
protected:
    explicit KeychainSetUp(std::string expected) : expected_(std::move(expected)) {}

    void SetUp() override {
        const char* actual = std::getenv("FOLIVAR_TEST_KEYRING");
        ASSERT_TRUE(actual && expected_ == actual)
            << "This test must run with FOLIVAR_TEST_KEYRING=" << expected_
            << "; run it through CTest (core_auth_keyring.*), which sets up the keyring for it.";
    }

private:
    std::string expected_;
};

class KeyringTest : public KeychainSetUp {
protected:
    KeyringTest() : KeychainSetUp("session") {}
};

class NoSecretServiceTest : public KeychainSetUp {
protected:
    NoSecretServiceTest() : KeychainSetUp("unreachable") {}
};

}  // namespace folivar::test
