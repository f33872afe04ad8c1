// A document file damaged on one device while the relay and another device hold the document
// intact: the damaged device gets the peers' copy back, and a value written there over the
// damaged file is the key's value everywhere after sync.
#include "support/FileBytes.h"
#include "support/TempDir.h"
#include "core/sync/relay/SyncDevice.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace folivar::test {
namespace {

namespace fs = std::filesystem;

class DamagedDocumentSync : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<DevServer>();
        user = server->issueToken("ada@example.com");
    }

    std::unique_ptr<Device> makeDevice(const std::string& name) {
        return std::make_unique<Device>(folder / name, server->relayURL(), user);
    }

    // A store created on `a` and opened by `b` from the relay, with "x" written four times on `a`
    // (so that its history holds operations with higher counters than the first change of a new
    // document of "x"), arrived on `b` and confirmed to `a`.
    std::string storeWithHistory(Device& a, Device& b) {
        const std::string storeId = a.createStore("Notes");
        runSync(b.storeManager->createRemoteStore(storeId, "owner"));
        runSync(b.engine()->syncStore(storeId));
        EXPECT_TRUE(eventually([&]() -> Task<bool> { co_return (co_await b.valueText(storeId, "_meta")).has_value(); }));
        for (int i = 0; i < 4; ++i) a.call("set", {{"storeId", storeId}, {"key", "x"}, {"value", {{"n", i}}}});
        EXPECT_TRUE(b.waitForValue(storeId, "x", R"({"n":3})"));
        // Nothing left to push: the next session reads "x" only when something asks for it.
        EXPECT_TRUE(eventually([&]() -> Task<bool> { co_return co_await a.engine()->getDirtyCount(storeId) == 0; }));
        return storeId;
    }

    fs::path objects(const std::string& device, const std::string& storeId) {
        return folder / device / "namespace" / "stores" / storeId / "objects";
    }

    // Overwrites the start of the file where it is: same inode, same size, no longer a document.
    static void damageInPlace(const fs::path& file) {
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        auto bytes = readFileBytes(file);
        ASSERT_GT(bytes.size(), 8u);
        std::fill(bytes.begin(), bytes.begin() + 8, 0xee);
        writeFileBytes(file, bytes);
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        ASSERT_EQ(after.st_ino, before.st_ino);
    }

    // The key's value as JSON text, nothing for no value, or "failed: " and what the read threw.
    static Task<std::optional<std::string>> readOf(Device& device, std::string storeId, std::string key) {
        try {
            co_return co_await device.valueText(storeId, key);
        } catch (const std::exception& failure) {
            co_return std::string("failed: ") + failure.what();
        }
    }

    static bool waitForRead(Device& device, const std::string& storeId, const std::string& key,
                            const std::optional<std::string>& json) {
        return eventually([&]() -> Task<bool> { co_return (co_await readOf(device, storeId, key)) == json; });
    }

    static std::size_t setAsideFiles(const fs::path& objects) {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(objects)) {
            count += entry.path().filename().string().starts_with(".damaged-");
        }
        return count;
    }

    TempDir folder;
    std::unique_ptr<DevServer> server;
    DevServer::Token user;
    int cases = 0;
};

TEST_F(DamagedDocumentSync, ADamagedDocumentIsReplacedByItsPeersCopy) {
    // Found damaged by a read while connected (its heads already went out with the exchange),
    // or by a read in an earlier session (the next exchange is the first to know).
    for (const bool foundInEarlierSession : {false, true}) {
        SCOPED_TRACE(foundInEarlierSession ? "found in an earlier session" : "found while connected");
        const std::string nameOfA = "a" + std::to_string(++cases);
        auto a = makeDevice(nameOfA);
        auto b = makeDevice("b" + std::to_string(cases));
        a->connect();
        b->connect();
        const std::string storeId = storeWithHistory(*a, *b);
        a.reset();
        damageInPlace(objects(nameOfA, storeId) / "x.automerge");

        a = makeDevice(nameOfA);
        if (foundInEarlierSession) {
            EXPECT_TRUE(runSync(readOf(*a, storeId, "x")).value_or("").starts_with("failed: "));
            a.reset();
            a = makeDevice(nameOfA);
            a->connect();
            // Nothing reads the key in this session: the exchange alone brings the copy.
            EXPECT_TRUE(eventually([&]() -> Task<bool> { co_return setAsideFiles(objects(nameOfA, storeId)) == 1; }));
        } else {
            a->connect();
            runSync(readOf(*a, storeId, "x"));
        }
        EXPECT_TRUE(waitForRead(*a, storeId, "x", R"({"n":3})"));
        EXPECT_EQ(a->call("history", {{"storeId", storeId}, {"key", "x"}}).as_array().size(), 4u);
        EXPECT_EQ(setAsideFiles(objects(nameOfA, storeId)), 1u) << "the damaged file is kept aside";
        EXPECT_EQ(runSync(b->valueText(storeId, "x")), R"({"n":3})");
    }
}

TEST_F(DamagedDocumentSync, AValueWrittenOverADamagedDocumentIsTheKeysValueEverywhere) {
    enum class When { whileConnected, offline, offlineThenRestarted };
    for (const When when : {When::whileConnected, When::offline, When::offlineThenRestarted}) {
        SCOPED_TRACE(when == When::whileConnected ? "written while connected"
                     : when == When::offline      ? "written offline"
                                                  : "written offline, then the device restarted");
        const std::string nameOfA = "a" + std::to_string(++cases);
        auto a = makeDevice(nameOfA);
        auto b = makeDevice("b" + std::to_string(cases));
        a->connect();
        b->connect();
        const std::string storeId = storeWithHistory(*a, *b);
        a.reset();
        damageInPlace(objects(nameOfA, storeId) / "x.automerge");

        a = makeDevice(nameOfA);
        if (when == When::whileConnected) a->connect();
        const auto answer = a->call("set", {{"storeId", storeId}, {"key", "x"}, {"value", {{"n", 20}}}});
        EXPECT_TRUE(answer.as_object().at("ok").as_bool()) << boost::json::serialize(answer);
        if (when == When::offlineThenRestarted) {
            a.reset();
            a = makeDevice(nameOfA);
        }
        if (when != When::whileConnected) a->connect();

        EXPECT_TRUE(b->waitForValue(storeId, "x", R"({"n":20})")) << "on b";
        EXPECT_TRUE(waitForRead(*a, storeId, "x", R"({"n":20})")) << "on a";
        settle(std::chrono::milliseconds(500));
        EXPECT_EQ(runSync(readOf(*a, storeId, "x")), R"({"n":20})") << "on a, later";
        EXPECT_EQ(runSync(b->valueText(storeId, "x")), R"({"n":20})") << "on b, later";
        // The peers' history is whole on a, under the value written there.
        EXPECT_GE(a->call("history", {{"storeId", storeId}, {"key", "x"}}).as_array().size(), 5u);

        a.reset();
        a = makeDevice(nameOfA);
        a->connect();
        settle(std::chrono::milliseconds(300));
        EXPECT_EQ(runSync(readOf(*a, storeId, "x")), R"({"n":20})") << "on a, after a restart";
        EXPECT_EQ(runSync(b->valueText(storeId, "x")), R"({"n":20})") << "on b, after a's restart";
    }
}

}  // namespace
}  // namespace folivar::test
