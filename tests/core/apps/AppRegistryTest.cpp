/*
 * Tests AppRegistry from download to install state. A local server plays the registry, and runSync
 * drives each fetch to its result or exception. The fixture holds the server, the cache folder,
 * the captured log and a clock moved by hand, so a test can swap the answer, age the index in
 * memory or start a second registry that has just the cache file to go on. An index comes from
 * memory while it is young enough, then from the network, and from the cache file if that fails.
 * Decoding, version comparison and install state are tested without a server.
 */
#include "core/apps/AppRegistry.h"

#include "support/FileBytes.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace folivar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LogCapture;
using test::TempDir;
using test::TestHttpServer;

// Includes an unknown key, an explicit null for iconUrl and a version record without its optional
// members, all of which must decode. The cache file is compared with this text byte for byte, so
// its spacing counts.
const std::string twoApps = R"({"version": 1, "apps": [
  {"id": "notes", "name": "Notes", "description": "Take notes", "author": "A", "iconUrl": null,
   "latestVersion": "1.1.0", "unknownKey": true,
   "versions": [
     {"version": "1.0.0", "url": "https://example.invalid/notes-1.0.0.zip", "size": 100},
     {"version": "1.1.0", "url": "https://example.invalid/notes-1.1.0.zip", "size": 120,
      "sha256": "ABCDEF", "releaseNotes": "Faster", "minPlatformVersion": "14.0"}]},
  {"id": "tasks", "name": "Tasks", "description": "Lists", "author": "B", "iconUrl": "https://example.invalid/t.png",
   "latestVersion": "2.0", "versions": [{"version": "2.0", "url": "https://example.invalid/t.zip", "size": 5}]}
]})";

// One app against the two of twoApps tells the tests whose answer they got. The missing iconUrl
// and the empty versions list must decode, too.
const std::string oneApp = R"({"version": 2, "apps": [
  {"id": "solo", "name": "Solo", "description": "", "author": "", "latestVersion": "1", "versions": []}]})";

class AppRegistryTest : public ::testing::Test {
protected:
    // A new registry has nothing in memory but shares the cache file with the others of the test.
    // The clock lambda reads the fixture's member, so moving now also ages registries already
    // made, and none may outlive the fixture.
    AppRegistry makeRegistry() {
        return AppRegistry(server.url("/index.json"), cache / "Cache", [this] { return now; });
    }
    int requests() const { return server.requestCount("/index.json"); }

    TestHttpServer server;
    TempDir cache;
    LogCapture logs;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
};

TEST_F(AppRegistryTest, FreshFetchIsKeptInMemoryForLessThan300Seconds) {
    server.serve("/index.json", twoApps);
    auto registry = makeRegistry();
    EXPECT_FALSE(fs::exists(cache / "Cache"));

    auto index = runSync(registry.fetchIndex(false));
    EXPECT_EQ(index.version, 1);
    ASSERT_EQ(index.apps.size(), 2u);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"[AppRegistry] Fetched 2 apps from registry"});
    // The answer is stored as received, not written anew from the decoded index: even unknownKey
    // is still there.
    EXPECT_EQ(test::readFileText(registry.cacheFile()), twoApps);
    EXPECT_EQ(registry.cacheFile(), cache / "Cache" / "registry-cache.json");

    server.serve("/index.json", oneApp);
    now += 299s;
    // At 299 s the copy in memory still counts. The server already holds oneApp, so an equal index
    // cannot come from the network.
    EXPECT_EQ(runSync(registry.fetchIndex(false)), index);
    EXPECT_EQ(requests(), 1);
    EXPECT_EQ(logs.lines().size(), 1u);  // a memory hit logs nothing

    now += 1s;  // exactly 300 s: fetched again
    EXPECT_EQ(runSync(registry.fetchIndex(false)).apps[0].id, "solo");
    EXPECT_EQ(requests(), 2);
    EXPECT_EQ(test::readFileText(registry.cacheFile()), oneApp);
}

TEST_F(AppRegistryTest, ForcedRefreshAlwaysGoesToTheNetwork) {
    server.serve("/index.json", twoApps);
    auto registry = makeRegistry();
    // Fills the memory, and the clock then stands still, so an unforced call would be answered
    // without a request. Both forced calls go out regardless: 1 + 2 = 3 requests.
    runSync(registry.fetchIndex(false));
    server.serve("/index.json", oneApp);
    EXPECT_EQ(runSync(registry.fetchIndex(true)).apps.size(), 1u);
    EXPECT_EQ(runSync(registry.fetchIndex(true)).apps.size(), 1u);
    EXPECT_EQ(requests(), 3);
}

TEST_F(AppRegistryTest, FailedFetchFallsBackToTheCacheFileAndRetriesNextTime) {
    server.serve("/index.json", twoApps);
    runSync(makeRegistry().fetchIndex(false));  // leaves the cache file

    server.serve("/index.json", "gone", 404);
    auto registry = makeRegistry();
    EXPECT_EQ(runSync(registry.fetchIndex(false)).apps.size(), 2u);
    EXPECT_TRUE(logs.contains("[AppRegistry] Using cached registry (network unavailable)"));
    EXPECT_EQ(test::readFileText(registry.cacheFile()), twoApps);

    // The fallback does not count as a fetch: the next call asks the network again.
    server.serve("/index.json", oneApp);
    EXPECT_EQ(runSync(registry.fetchIndex(false)).apps.size(), 1u);
    EXPECT_EQ(requests(), 3);
}

TEST_F(AppRegistryTest, UndecodableAnswerNeverReachesTheCacheFile) {
    server.serve("/index.json", twoApps);
    runSync(makeRegistry().fetchIndex(false));

    std::string missingLatest = twoApps;
    // Cuts the key out of the second app; the first has "1.1.0" there and does not match. The 23
    // characters are the quoted key (15), colon and space (2), the quoted value (5) and the comma
    // (1), so the rest stays valid JSON.
    missingLatest.replace(missingLatest.find("\"latestVersion\": \"2.0\","), 23, "");
    server.serve("/index.json", missingLatest);
    auto registry = makeRegistry();
    auto index = runSync(registry.fetchIndex(false));
    EXPECT_EQ(index.apps.size(), 2u);
    EXPECT_EQ(index.apps[1].latestVersion, "2.0");
    EXPECT_EQ(test::readFileText(registry.cacheFile()), twoApps);
    EXPECT_TRUE(logs.contains("[AppRegistry] Using cached registry (network unavailable)"));
}

// Returns the message of the expected failure, or a text no caller expects if the fetch succeeds.
// The fetch is unforced, so a registry with a young index in memory would not fail here.
std::string fetchFailure(AppRegistry& registry) {
    try {
        runSync(registry.fetchIndex(false));
    } catch (const AppRegistryError& error) {
        EXPECT_EQ(error.kind(), AppRegistryError::Kind::fetchFailed);
        return error.message();
    }
    return "no failure";
}

TEST_F(AppRegistryTest, FailureWithoutCacheFileNamesTheCause) {
    // One registry meets all five failures. Each call reports the cause served last, so a failure
    // is not remembered and does not hold back the next request.
    auto registry = makeRegistry();
    // Unknown path: the test server answers 404.
    EXPECT_EQ(fetchFailure(registry), "Failed to fetch app registry: HTTP 404");
    server.serve("/index.json", "down", 503);
    EXPECT_EQ(fetchFailure(registry), "Failed to fetch app registry: HTTP 503");

    server.serve("/index.json", R"({"version": 1, "apps": [{"id": "x"}]})");
    auto decoding = fetchFailure(registry);
    EXPECT_TRUE(decoding.starts_with("Failed to fetch app registry: Missing member")) << decoding;
    server.serve("/index.json", "<html>");
    EXPECT_EQ(fetchFailure(registry), "Failed to fetch app registry: The given data was not valid JSON.");

    // One byte over the limit of 5 * 1024 * 1024 = 5242880 bytes. Blanks alone are not valid JSON
    // either, so the message shows that the size is judged before decoding.
    server.serve("/index.json", std::string(AppRegistry::maxIndexBytes + 1, ' '));
    EXPECT_EQ(fetchFailure(registry), "Failed to fetch app registry: Response body larger than 5242880 bytes");

    EXPECT_FALSE(fs::exists(registry.cacheFile()));
    EXPECT_FALSE(logs.containsFragment("Using cached registry"));
}

TEST_F(AppRegistryTest, TransportFailureWithoutCacheFile) {
    std::string deadURL;
    {
        TestHttpServer closed;
        // The server goes away at the end of this block, which leaves a URL nobody answers and a
        // failure without an HTTP status.
        deadURL = closed.url("/index.json");
    }
    AppRegistry registry(deadURL, cache / "Cache");
    auto message = fetchFailure(registry);
    EXPECT_TRUE(message.starts_with("Failed to fetch app registry: ")) << message;
    EXPECT_GT(message.size(), std::string("Failed to fetch app registry: ").size());
}

TEST(AppRegistryIndex, DecodesRecordsWithTheirOptionalMembers) {
    auto index = AppRegistryIndex::decode(twoApps);
    const auto& notes = index.apps[0];
    EXPECT_EQ(notes.id, "notes");
    EXPECT_EQ(notes.description, "Take notes");
    EXPECT_FALSE(notes.iconUrl);
    ASSERT_EQ(notes.versions.size(), 2u);
    EXPECT_EQ(notes.versions[0].size, 100);
    EXPECT_FALSE(notes.versions[0].sha256);
    EXPECT_FALSE(notes.versions[0].releaseNotes);
    ASSERT_NE(notes.latest(), nullptr);
    EXPECT_EQ(notes.latest()->version, "1.1.0");
    EXPECT_EQ(notes.latest()->sha256, "ABCDEF");
    EXPECT_EQ(notes.latest()->minPlatformVersion, "14.0");
    EXPECT_EQ(index.apps[1].iconUrl, "https://example.invalid/t.png");

    // latestVersion is "2", but the list holds just "1". latest() looks for a record with exactly
    // that version and gives null here, so callers have to check before using it.
    AppRegistryEntry noMatch{"a", "A", "", "", std::nullopt, "2", {AppVersionInfo{"1", "u", 0, {}, {}, {}}}};
    EXPECT_EQ(noMatch.latest(), nullptr);
}

TEST(AppRegistryIndex, RejectsMissingOrMistypedRequiredKeys) {
    // Besides missing keys the list covers wrong types: text or a fraction for the index version,
    // an object for apps, null for a required text. sha256 may be absent, yet a number there is
    // still an error.
    const char* bad[] = {
        R"({"apps": []})",
        R"({"version": "1", "apps": []})",
        R"({"version": 1.5, "apps": []})",
        R"({"version": 1})",
        R"({"version": 1, "apps": {}})",
        R"({"version": 1, "apps": [{"id": "a", "name": "A", "description": "", "author": "", "latestVersion": "1"}]})",
        R"({"version": 1, "apps": [{"id": "a", "name": "A", "description": "", "author": null, "latestVersion": "1",
            "versions": []}]})",
        R"({"version": 1, "apps": [{"id": "a", "name": "A", "description": "", "author": "", "latestVersion": "1",
            "versions": [{"version": "1", "url": "u"}]}]})",
        R"({"version": 1, "apps": [{"id": "a", "name": "A", "description": "", "author": "", "latestVersion": "1",
            "versions": [{"version": "1", "url": "u", "size": 1, "sha256": 5}]}]})",
        R"([])",
    };
    for (const char* text : bad) EXPECT_THROW(AppRegistryIndex::decode(text), JSONDecodingError) << text;
}

// Components are compared as numbers from left to right, so 1.10 is newer than 1.9. Missing ones
// count as 0, which makes 1.0 and 1 equal.
TEST(AppRegistry, IsNewerVersionComparesDottedIntegers) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    // Components that are not whole numbers are dropped, not read as 0: 1.a.3 becomes 1.3 and
    // beats 1.2, which 1.0.3 would not. Likewise 1..2 becomes 1.2, and v2 becomes empty and is no
    // newer than 1. The last candidate does not fit into 64 bits and also loses to 1.
    const Case cases[] = {
        {"1.10", "1.9", true},    {"1.9", "1.10", false},   {"1.0", "1", false},       {"1.0.1", "1", true},
        {"2.0-beta", "1.9", true}, {"1.a.3", "1.2", true},  {"v2", "1", false},        {"1.2.3", "1.2.3", false},
        {"1..2", "1.1", true},    {"+2", "1", true},        {"-1", "0", false},        {"", "0", false},
        {"0.0.1", "", true},      {"99999999999999999999", "1", false},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(AppRegistry::isNewerVersion(item.candidate, item.current), item.newer)
            << item.candidate << " vs " << item.current;
    }
}

TEST_F(AppRegistryTest, CheckForUpdatesListsNewerVersionsInInstalledOrder) {
    server.serve("/index.json", R"({"version": 1, "apps": [
      {"id": "a", "name": "A in registry", "description": "", "author": "", "latestVersion": "2.0",
       "versions": [{"version": "2.0", "url": "https://example.invalid/a-2.zip", "size": 1, "releaseNotes": "New"}]},
      {"id": "b", "name": "B", "description": "", "author": "", "latestVersion": "1.0.1",
       "versions": [{"version": "1.0.0", "url": "https://example.invalid/b.zip", "size": 1}]},
      {"id": "c", "name": "C", "description": "", "author": "", "latestVersion": "3",
       "versions": [{"version": "3", "url": "not a url", "size": 1}]},
      {"id": "d", "name": "D", "description": "", "author": "", "latestVersion": "1.0",
       "versions": [{"version": "1.0", "url": "https://example.invalid/d.zip", "size": 1}]},
      {"id": "e", "name": "E", "description": "", "author": "", "latestVersion": "5",
       "versions": [{"version": "5", "url": "https://example.invalid/e.zip", "size": 1}]}
    ]})");
    auto app = [](std::string id, std::string version) {
        return AppManifest{id, "Installed " + id, version, "index.html", {}, {}, {}};
    };
    auto registry = makeRegistry();
    // Two of the six give an update, in the order of this list and under their installed names. b
    // is behind 1.0.1, but no version record has that number; c's download address does not parse;
    // d has 1, which equals 1.0; zz is not in the registry. Such apps are skipped without failing
    // the others.
    auto updates = runSync(registry.checkForUpdates(
        {app("e", "4.9"), app("a", "1.0.0"), app("b", "1.0.0"), app("c", "1"), app("d", "1"), app("zz", "0")}));
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0], (AppUpdate{"e", "Installed e", "4.9", "5", boost::urls::url("https://example.invalid/e.zip"),
                                     std::nullopt}));
    EXPECT_EQ(updates[1], (AppUpdate{"a", "Installed a", "1.0.0", "2.0",
                                     boost::urls::url("https://example.invalid/a-2.zip"), "New"}));

    EXPECT_TRUE(runSync(registry.checkForUpdates({})).empty());
    now += 301s;
    EXPECT_TRUE(runSync(registry.checkForUpdates({})).empty());
    EXPECT_EQ(requests(), 2);  // an empty list still fetches the index
}

TEST_F(AppRegistryTest, CheckForUpdatesPassesFetchFailuresOn) {
    auto registry = makeRegistry();
    // Nothing is served and no cache file exists. The failure must reach the caller instead of
    // passing for "no updates", even with no apps installed.
    EXPECT_THROW(runSync(registry.checkForUpdates({})), AppRegistryError);
}

TEST_F(AppRegistryTest, GetAppFindsTheEntryById) {
    server.serve("/index.json", twoApps);
    auto registry = makeRegistry();
    auto tasks = runSync(registry.getApp("tasks"));
    ASSERT_TRUE(tasks);
    EXPECT_EQ(tasks->name, "Tasks");
    // An unknown id is an empty result, not an error. Both lookups share one index, hence the
    // single request.
    EXPECT_FALSE(runSync(registry.getApp("nothing")));
    EXPECT_EQ(requests(), 1);
}

TEST(AppRegistry, InstallStateComparesInstalledWithLatest) {
    AppRegistry registry("http://127.0.0.1:1/index.json", "/nonexistent");
    AppRegistryEntry entry{"a", "A", "", "", std::nullopt, "1.2", {}};
    EXPECT_EQ(registry.getInstallState(entry, std::nullopt), AppInstallState::notInstalled());
    EXPECT_EQ(registry.getInstallState(entry, "1.1"), AppInstallState::updateAvailable("1.1", "1.2"));
    // 1.2.0 equals 1.2, so the app is up to date and keeps its installed spelling. A version ahead
    // of the registry, as in the next case, counts as installed too.
    EXPECT_EQ(registry.getInstallState(entry, "1.2.0"), AppInstallState::installed("1.2.0"));
    EXPECT_EQ(registry.getInstallState(entry, "2"), AppInstallState::installed("2"));
}

TEST(AppRegistryError, Messages) {
    EXPECT_EQ(AppRegistryError::fetchFailed("HTTP 500").message(), "Failed to fetch app registry: HTTP 500");
    EXPECT_EQ(AppRegistryError::appNotFound("x").message(), "App not found in registry: x");
}

}  // namespace
}  // namespace folivar
