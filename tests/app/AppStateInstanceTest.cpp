/*
 * Starts the application state once for each value of an environment variable and checks what the
 * suffix reaches: the root folder, the keychain service name and a log line. The variable is set
 * before the state is built, and it and the log capture last for one pass of the loop, so no case
 * reads the lines of the one before. An unset and an empty suffix must give the same plain names
 * and write no line.
 */
#include "app/support/AppStateFixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace folivar {
namespace {

class AppStateInstance : public ::testing::Test, public test::AppStateFixture {};

// The data folder, the keychain service and the one line an instance suffix brings.
TEST_F(AppStateInstance, SuffixSeparatesDataFolderAndKeychain) {
    struct Case {
        std::optional<std::string> suffix;
        std::string folder;
        std::string service;
        std::optional<std::string> line;
    };
    const Case cases[] = {
        {std::nullopt, "Folivar", "one.qorvel.folivar", std::nullopt},
        {"", "Folivar", "one.qorvel.folivar", std::nullopt},
        {"work", "Folivar-work", "one.qorvel.folivar-work",
         "[App] Running as instance work (data: Folivar-work, keychain: one.qorvel.folivar-work)"},
        {"2", "Folivar-2", "one.qorvel.folivar-2",
         "[App] Running as instance 2 (data: Folivar-2, keychain: one.qorvel.folivar-2)"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.suffix ? "FOLIVAR_INSTANCE=\"" + *testCase.suffix + "\"" : "FOLIVAR_INSTANCE unset");
        test::ScopedEnv instance("FOLIVAR_INSTANCE", testCase.suffix);
        test::LogCapture lines;
        auto state = startLoaded();

        EXPECT_EQ(state->rootDirectory(), dataHome() / testCase.folder);
        EXPECT_TRUE(std::filesystem::is_directory(state->rootDirectory()));
        EXPECT_EQ(state->appsDirectory(), dataHome() / testCase.folder / "Apps");
        EXPECT_EQ(state->keychainService(), testCase.service);
        // Asked of the auth manager too, since a suffix that stopped at the state would leave the
        // two naming different services.
        EXPECT_EQ(state->authManager()->keychainService(), testCase.service);
        auto written = lines.lines();
        // Counted by prefix, so in the cases without a suffix a line with any wording after it
        // fails.
        auto instanceLines = std::count_if(written.begin(), written.end(),
                                           [](const std::string& line) { return line.starts_with("[App] Running as"); });
        if (testCase.line) {
            EXPECT_EQ(instanceLines, 1);
            EXPECT_TRUE(lines.contains(*testCase.line));
        } else {
            EXPECT_EQ(instanceLines, 0);
        }
        EXPECT_TRUE(std::filesystem::exists(state->rootDirectory() / "data" / "anonymous" / "platform.sqlite"));
    }
}

}  // namespace
}  // namespace folivar
