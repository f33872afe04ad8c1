/*
 * Checks how ServerConfiguration::current() turns the FOLIVAR_ENV variable into a pair of relay
 * and auth URLs, and what the two possible pairs contain. The tests set the variable through a
 * scoped object, call current() and compare the result with production() or loopback(), while a
 * log capture created beforehand records the line that the call writes. The remaining tests pin
 * the pairs themselves, one against literal addresses and the other against the build settings.
 */
#include "core/Configuration.h"

#include "core/BuildSettings.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace folivar {
namespace {

// The first two choices give the same production pair and differ only in the log line, which tells
// whether the variable was recognised.
enum class Choice { release, productionOverride, loopbackOverride };

struct EnvironmentCase {
    // nullopt leaves the variable unset, while "" sets it to an empty text; both must end in the
    // release choice.
    std::optional<std::string> value;
    Choice choice;
};

TEST(ServerConfiguration, CurrentFollowsTheEnvironmentAndLogsItsChoice) {
    // Matching ignores letter case but not spaces: "PROD" is an override, while "prod " falls back
    // to release just as the unknown word "staging" does.
    const std::vector<EnvironmentCase> cases = {
        {std::nullopt, Choice::release},
        {"", Choice::release},
        {"staging", Choice::release},
        {" prod", Choice::release},
        {"prod ", Choice::release},
        {"prod", Choice::productionOverride},
        {"PROD", Choice::productionOverride},
        {"Production", Choice::productionOverride},
        {"dev", Choice::loopbackOverride},
        {"DEV", Choice::loopbackOverride},
        {"development", Choice::loopbackOverride},
        {"Local", Choice::loopbackOverride},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.value ? "FOLIVAR_ENV=\"" + *testCase.value + "\"" : "FOLIVAR_ENV unset");
        test::ScopedEnv environment("FOLIVAR_ENV", testCase.value);
        test::LogCapture capture;
        const ServerConfiguration chosen = ServerConfiguration::current();
        const auto lines = capture.lines();
        // This has to be an ASSERT, because lines[0] is read below and must exist.
        ASSERT_EQ(lines.size(), 1u);
        switch (testCase.choice) {
        case Choice::release:
            EXPECT_EQ(chosen, ServerConfiguration::production());
            EXPECT_EQ(lines[0], "[Config] RELEASE: Using production");
            break;
        case Choice::productionOverride:
            EXPECT_EQ(chosen, ServerConfiguration::production());
            EXPECT_EQ(lines[0], "[Config] Using production (env override)");
            break;
        case Choice::loopbackOverride:
            EXPECT_EQ(chosen, ServerConfiguration::loopback());
            EXPECT_TRUE(lines[0].starts_with("[Config] "));
            EXPECT_NE(lines[0].find("env override"), std::string::npos);
            break;
        }
    }
}

TEST(ServerConfiguration, CurrentIsReadAfreshOnEveryCall) {
    // The capture outlives both inner scopes, so it counts one line from each call. A result
    // cached by the first call would fail the second comparison.
    test::LogCapture capture;
    {
        test::ScopedEnv environment("FOLIVAR_ENV", "dev");
        EXPECT_EQ(ServerConfiguration::current(), ServerConfiguration::loopback());
    }
    {
        test::ScopedEnv environment("FOLIVAR_ENV", "prod");
        EXPECT_EQ(ServerConfiguration::current(), ServerConfiguration::production());
    }
    EXPECT_EQ(capture.lines().size(), 2u);
}

TEST(ServerConfiguration, LoopbackPairPointsAtTheDevelopmentServers) {
    const auto& pair = ServerConfiguration::loopback();
    EXPECT_EQ(pair.relayURL.buffer(), "ws://127.0.0.1:7070");
    EXPECT_EQ(pair.authURL.buffer(), "http://127.0.0.1:3001");
}

TEST(ServerConfiguration, ProductionPairComesFromTheBuildSettings) {
    const auto& pair = ServerConfiguration::production();
    EXPECT_EQ(pair.relayURL.buffer(), buildSettings::productionRelayURL);
    EXPECT_EQ(pair.authURL.buffer(), buildSettings::productionAuthURL);
    EXPECT_EQ(pair.relayURL.scheme(), "wss");
    EXPECT_EQ(pair.authURL.scheme(), "https");
    // The settings must be bare origins: a value ending in ":443/" would fail both checks, since
    // the port is written out and "/" is a non-empty path.
    for (const auto* url : {&pair.relayURL, &pair.authURL}) {
        EXPECT_FALSE(url->has_port()) << url->buffer();
        EXPECT_TRUE(url->path().empty()) << url->buffer();
    }
}

}  // namespace
}  // namespace folivar
