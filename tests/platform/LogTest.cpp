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
    ASSERT_EQ(lines.size(), 1600u);
    for (const auto& line : lines) {
        ASSERT_EQ(line.size(), 54u);
        EXPECT_EQ(line.find_first_not_of(line[4], 4), std::string::npos);
    }
}

}  // namespace
}  // namespace folivar
