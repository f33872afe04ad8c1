/*
 * Checks how a DeviceIdentity gets its id: from its own memory, else from the defaults file, else
 * newly generated and stored. Tests build several UserDefaults objects on one path, so a later one
 * sees only what an earlier one brought to disk. Log lines are captured to tell a generated id
 * from one that was found.
 */
#include "core/sync/DeviceIdentity.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace folivar {
namespace {

class DeviceIdentityTest : public ::testing::Test {
protected:
    // Makes a new object at each call. A test that wants to look at or change what its identity
    // uses must keep one and share it.
    std::shared_ptr<UserDefaults> defaults() { return std::make_shared<UserDefaults>(dir_ / "folivar" / "defaults.json"); }

    test::TempDir dir_;
};

TEST_F(DeviceIdentityTest, FirstReadMakesStoresAndAnnouncesANewId) {
    test::LogCapture capture;
    auto store = defaults();
    DeviceIdentity identity(store);

    const std::string id = runSync(identity.getDeviceId());

    // The pattern asks for a random (version 4) UUID in lower case: the third group starts with 4
    // and the fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(id, std::regex("device_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    // 7 characters for "device_" and 36 for the UUID.
    EXPECT_EQ(id.size(), 43u);
    EXPECT_EQ(store->getString("folivar.deviceId"), id);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[DeviceIdentity] Generated new device ID: " + id});
}

TEST_F(DeviceIdentityTest, SameInstanceKeepsItsIdWithoutReadingTheDefaultsAgain) {
    auto store = defaults();
    DeviceIdentity identity(store);
    const std::string id = runSync(identity.getDeviceId());

    // Neither another stored value nor a removed one reaches an instance that has already answered
    // once.
    store->setString("folivar.deviceId", "changed behind its back");
    EXPECT_EQ(runSync(identity.getDeviceId()), id);
    store->remove("folivar.deviceId");
    EXPECT_EQ(runSync(identity.getDeviceId()), id);
}

TEST_F(DeviceIdentityTest, NewInstanceReturnsTheStoredIdSilently) {
    const std::string id = runSync(DeviceIdentity(defaults()).getDeviceId());

    // Starts after the first id was generated, so the line announcing that one is not captured.
    test::LogCapture capture;
    DeviceIdentity later(defaults());
    EXPECT_EQ(runSync(later.getDeviceId()), id);
    EXPECT_TRUE(capture.lines().empty());
}

// The stored text is not checked against the generated form, so an existing device keeps the id it
// has.
TEST_F(DeviceIdentityTest, StoredIdOfAnotherFormIsReturnedUnchanged) {
    defaults()->setString("folivar.deviceId", "Legacy-ID from another tool");
    test::LogCapture capture;
    DeviceIdentity identity(defaults());
    EXPECT_EQ(runSync(identity.getDeviceId()), "Legacy-ID from another tool");
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(DeviceIdentityTest, DamagedDefaultsGetAFreshId) {
    // The stream below creates the file but not its folder. Being a temporary, it is closed at the
    // end of its statement, before the defaults are read.
    std::filesystem::create_directories(dir_ / "folivar");
    std::ofstream(dir_ / "folivar" / "defaults.json") << "{ damaged";
    DeviceIdentity identity(defaults());
    const std::string id = runSync(identity.getDeviceId());
    EXPECT_TRUE(id.starts_with("device_"));
    // Read through new defaults, which shows that the damaged file was replaced on disk.
    EXPECT_EQ(defaults()->getString("folivar.deviceId"), id);
}

TEST_F(DeviceIdentityTest, ResetMakesTheNextReadGenerateANewId) {
    auto store = defaults();
    DeviceIdentity identity(store);
    const std::string first = runSync(identity.getDeviceId());

    // Clears both the stored id and the remembered one; with either left, the next read would
    // return the old id.
    runSync(identity.resetDeviceId());
    EXPECT_EQ(store->getString("folivar.deviceId"), std::nullopt);

    test::LogCapture capture;
    const std::string second = runSync(identity.getDeviceId());
    EXPECT_NE(second, first);
    EXPECT_EQ(store->getString("folivar.deviceId"), second);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[DeviceIdentity] Generated new device ID: " + second});
}

TEST_F(DeviceIdentityTest, UnstorableIdStillServesThisInstance) {
    // A regular file stands where the folder would have to be, so storing fails.
    std::ofstream(dir_ / "blocker") << "a file where the folder should be";
    auto store = std::make_shared<UserDefaults>(dir_ / "blocker" / "defaults.json");
    test::LogCapture capture;
    DeviceIdentity identity(store);

    const std::string id = runSync(identity.getDeviceId());
    EXPECT_TRUE(id.starts_with("device_"));
    EXPECT_EQ(runSync(identity.getDeviceId()), id);
    // Two reads but only two lines: the second read answers from memory and neither generates an
    // id nor tries to store one again.
    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_TRUE(capture.lines()[0].starts_with("[DeviceIdentity] Failed to store device ID: "));
    EXPECT_EQ(capture.lines()[1], "[DeviceIdentity] Generated new device ID: " + id);
}

}  // namespace
}  // namespace folivar
