/*
 * Tests the debug section of the settings: its folding, the rows it lists, and the version text.
 * The row test builds a section under one value of an environment variable and reads it under
 * another, which separates what is stored at construction from what is looked up later. The last
 * test compares the built-in version with the project file in the source tree, so it needs that
 * tree when it runs.
 */
#include "app/settings/DebugSectionModel.h"
#include "support/BuildPaths.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace folivar {
namespace {

std::vector<std::string> labels(const std::vector<DebugRow>& rows) {
    std::vector<std::string> result;
    for (const DebugRow& row : rows) result.push_back(row.label);
    return result;
}

TEST(DebugSectionModel, StartsCollapsedAndTheHeaderTogglesIt) {
    DebugSectionModel section;
    int changes = 0;
    section.isExpandedChanged().connect([&] { ++changes; });
    EXPECT_FALSE(section.isExpanded());
    EXPECT_STREQ(section.chevron(), "chevron.down");
    section.toggle();
    EXPECT_TRUE(section.isExpanded());
    EXPECT_STREQ(section.chevron(), "chevron.up");
    section.toggle();
    EXPECT_FALSE(section.isExpanded());
    // One signal for each toggle; the reads in between add none.
    EXPECT_EQ(changes, 2);
}

TEST(DebugSectionModel, RowsShowTheEndpointsChosenWhenTheSectionWasMade) {
    struct Case {
        std::optional<std::string> environment;
        std::string relay;
        std::string auth;
    };
    const Case cases[] = {
        {std::nullopt, std::string(ServerConfiguration::production().relayURL.buffer()),
         std::string(ServerConfiguration::production().authURL.buffer())},
        {"local", "ws://127.0.0.1:7070", "http://127.0.0.1:3001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment.value_or("unset"));
        // Optional, so that the section can be made inside the inner block and outlive the
        // environment set there.
        std::optional<DebugSectionModel> section;
        {
            test::ScopedEnv environment("FOLIVAR_ENV", c.environment);
            section.emplace();
        }
        // Read once: a later change of the environment does not reach this section.
        test::ScopedEnv later("FOLIVAR_ENV", c.environment ? std::nullopt : std::optional<std::string>("local"));
        const std::vector<DebugRow> rows = section->rows();
        EXPECT_EQ(labels(rows), (std::vector<std::string>{"Build", "Relay", "Auth", "Version"}));
        // Stops here on a wrong count, since the lines below index into the rows.
        ASSERT_EQ(rows.size(), 4u);
        EXPECT_EQ(rows[1].value, c.relay);
        EXPECT_EQ(rows[2].value, c.auth);
        EXPECT_EQ(rows[3].value, DebugSectionModel::appVersion());
    }
}

TEST(DebugSectionModel, VersionTextPutsAQuestionMarkForEachUnknownPart) {
    struct Case {
        std::optional<std::string> shortVersion;
        std::optional<std::string> buildNumber;
        std::string text;
    };
    const Case cases[] = {
        {"1.4", "27", "1.4 (27)"},
        {"1.4", std::nullopt, "1.4 (?)"},
        {std::nullopt, "27", "? (27)"},
        {std::nullopt, std::nullopt, "? (?)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DebugSectionModel::versionText(c.shortVersion, c.buildNumber), c.text);
    }
}

// The version and build kind come from the build: the project's version in CMakeLists.txt, and
// a debug or optimised build as the compiler saw it.
TEST(DebugSectionModel, VersionAndBuildKindComeFromTheBuild) {
    std::ifstream lists(std::string(test::sourceDir()) + "/CMakeLists.txt");
    std::stringstream text;
    text << lists.rdbuf();
    std::smatch match;
    // The match keeps iterators into this string, so it has to be a named object that lives as
    // long as the match is read.
    const std::string content = text.str();
    ASSERT_TRUE(std::regex_search(content, match, std::regex(R"(project\(Folivar VERSION ([0-9.]+))")));
    // The " (" after the number makes the comparison exact: with 1.4 in the project file, a
    // version text of 1.4.2 (27) fails.
    EXPECT_TRUE(DebugSectionModel::appVersion().starts_with(match[1].str() + " ("));
#ifdef NDEBUG
    // Decided when this test is compiled, so the test and the model must be built with the same
    // NDEBUG setting.
    EXPECT_EQ(DebugSectionModel::buildKind(), "Release");
#else
    EXPECT_EQ(DebugSectionModel::buildKind(), "Debug");
#endif
}

}  // namespace
}  // namespace folivar
