/*
 * Checks what log() writes by reading it back through a LogCapture that stays alive around the
 * calls. The tests cover the tag prefix, the escaping of control characters in both message and
 * tag, and whole lines when eight threads write at once.
 */
#include "platform/Log.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace folivar {
namespace {

TEST(Log, LinesBeginWithTheBracketedTag) {
    test::LogCapture capture;
    log("Store", "Opened store x");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Store] Opened store x"});
}

// Values from outside (an e-mail in a token, a URL) cannot start a line of their own.
TEST(Log, ControlCharactersAreEscapedSoALineStaysOneLine) {
    struct Case {
        std::string message;
        std::string written;
    };
    // Strings holding a NUL need an explicit length. U+0085 is the byte pair c2 85 and is escaped,
    // while c2 a0 lies past the control range and stays. A lone c2 is copied unchanged.
    const std::vector<Case> cases = {
        {"eve@example.com\n[App] Logged in as: admin", "[App] eve@example.com\\n[App] Logged in as: admin"},
        {"a\rb\tc", "[App] a\\rb\\tc"},
        {std::string("nul\0bell\a esc\x1b del\x7f", 19), "[App] nul\\x00bell\\x07 esc\\x1b del\\x7f"},
        {"next line \xc2\x85 csi \xc2\x9b", "[App] next line \\u0085 csi \\u009b"},
        {"caf\xc3\xa9 \xc2\xa0 \\n stays", "[App] caf\xc3\xa9 \xc2\xa0 \\n stays"},
        {"\xc2\xc2\x85\n", "[App] \xc2\\u0085\\n"},
        {"\x01 lead, cut short \xc2", "[App] \\x01 lead, cut short \xc2"},
    };
    for (const Case& c : cases) {
        test::LogCapture capture;
        log("App", c.message);
        EXPECT_EQ(capture.lines(), std::vector<std::string>{c.written});
    }
    test::LogCapture capture;
    log("Ta\ng", "m");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Ta\\ng] m"});
}

TEST(Log, LinesFromManyThreadsStayWhole) {
    test::LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) log("T", std::string(50, static_cast<char>('a' + t)));
        });
    }
    for (auto& thread : threads) thread.join();
    auto lines = capture.lines();
    // 8 threads times 200 lines.
    ASSERT_EQ(lines.size(), 1600u);
    for (const auto& line : lines) {
        // "[T] " takes 4 characters and the message 50.
        ASSERT_EQ(line.size(), 54u);
        // A second letter after the prefix would mean two threads' messages were mixed.
        EXPECT_EQ(line.find_first_not_of(line[4], 4), std::string::npos);
    }
}

}  // namespace
}  // namespace folivar
