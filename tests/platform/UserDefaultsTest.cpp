/*
 * Exercises UserDefaults against a JSON file in a temporary folder, preparing and inspecting that
 * file directly with writeText and readText. The tests fix that reads never create the file, that
 * writes keep unrelated keys and reach other instances, and that damaged content counts as empty.
 * A write that cannot reach its folder throws and changes nothing.
 */
#include "platform/UserDefaults.h"

#include "support/ScopedEnv.h"
#include "support/TempDir.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace folivar {
namespace {

void writeText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

std::string readText(const std::filesystem::path& file) {
    std::ifstream input(file, std::ios::binary);
    // A file that cannot be opened gives an empty string, not an error.
    return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
}

TEST(UserDefaults, StandardFileLivesInTheConfigHome) {
    test::ScopedEnv config("XDG_CONFIG_HOME", "/tmp/some-config");
    EXPECT_EQ(UserDefaults::standardFile(), "/tmp/some-config/folivar/defaults.json");
    EXPECT_EQ(UserDefaults::standard()->file(), "/tmp/some-config/folivar/defaults.json");
}

TEST(UserDefaults, MissingFileReadsAsEmptyAndFirstWriteCreatesFolderAndFile) {
    test::TempDir dir;
    const auto file = dir / "config" / "folivar" / "defaults.json";
    UserDefaults defaults(file);
    EXPECT_EQ(defaults.getString("folivar.deviceId"), std::nullopt);
    // Reading alone must not create the file.
    EXPECT_FALSE(std::filesystem::exists(file));

    defaults.setString("folivar.deviceId", "device_1");
    EXPECT_EQ(defaults.getString("folivar.deviceId"), "device_1");
    // Parsed values are compared, so spacing and key order in the file do not matter.
    EXPECT_EQ(boost::json::parse(readText(file)), boost::json::parse(R"({"folivar.deviceId":"device_1"})"));
}

TEST(UserDefaults, WritesKeepOtherKeysAndAreSeenByOtherInstances) {
    test::TempDir dir;
    const auto file = dir / "defaults.json";
    writeText(file, R"({"other":[1,2],"name":"kept"})");
    UserDefaults first(file);
    // Both instances exist before the first write, so a copy loaded once at construction would
    // give stale answers below.
    UserDefaults second(file);

    first.setString("key", "one");
    EXPECT_EQ(second.getString("key"), "one");
    second.setString("key", "two");
    EXPECT_EQ(first.getString("key"), "two");
    EXPECT_EQ(first.getString("name"), "kept");

    second.remove("key");
    EXPECT_EQ(first.getString("key"), std::nullopt);
    // The array under "other" must survive too, although getString has no way to return it.
    EXPECT_EQ(boost::json::parse(readText(file)), boost::json::parse(R"({"other":[1,2],"name":"kept"})"));
}

TEST(UserDefaults, RemovingAnAbsentKeyWritesNothing) {
    test::TempDir dir;
    const auto file = dir / "defaults.json";
    UserDefaults defaults(file);
    defaults.remove("missing");
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(UserDefaults, ValueOfAnotherKindIsNoText) {
    test::TempDir dir;
    const auto file = dir / "defaults.json";
    writeText(file, R"({"number":42,"object":{"a":"b"},"null":null})");
    UserDefaults defaults(file);
    for (const char* key : {"number", "object", "null"}) {
        EXPECT_EQ(defaults.getString(key), std::nullopt) << key;
    }
}

TEST(UserDefaults, DamagedFileReadsAsEmptyAndIsReplacedByTheNextWrite) {
    // Besides empty, cut short and non-JSON text, this includes valid JSON whose top level is an
    // array or a string, which cannot hold keys.
    for (const std::string damaged : {"", "{\"key\":", "not json at all", "[\"key\",\"value\"]", "\"text\"", "\xff\xfe"}) {
        SCOPED_TRACE(damaged);
        test::TempDir dir;
        const auto file = dir / "defaults.json";
        writeText(file, damaged);
        UserDefaults defaults(file);
        EXPECT_EQ(defaults.getString("key"), std::nullopt);
        defaults.setString("key", "value");
        EXPECT_EQ(defaults.getString("key"), "value");
        EXPECT_EQ(boost::json::parse(readText(file)), boost::json::parse(R"({"key":"value"})"));
    }
}

TEST(UserDefaults, UnwritableFolderThrowsAndLeavesTheFileAlone) {
    test::TempDir dir;
    const auto blocker = dir / "blocker";
    writeText(blocker, "a file where a folder should be");
    // A regular file stands where the parent folder should be, so creating the folder fails
    // whatever rights the user running the test has.
    UserDefaults defaults(blocker / "defaults.json");
    EXPECT_THROW(defaults.setString("key", "value"), std::filesystem::filesystem_error);
    // The value that failed to be saved must not be served from memory.
    EXPECT_EQ(defaults.getString("key"), std::nullopt);
    EXPECT_EQ(readText(blocker), "a file where a folder should be");
}

}  // namespace
}  // namespace folivar
