#include "platform/AtomicFile.h"
#include "support/SmallFileSystem.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace folivar {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.insert(entry.path().filename().string());
    return found;
}

// "old" replaced by a larger content and "new" created, side by side.
FileGroupWrite writeTwo(const fs::path& folder, const std::string& content) {
    const std::vector<AtomicFile::GroupEntry> entries{
        {folder / "old", std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())},
        {folder / "new", std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())},
    };
    return AtomicFile::writeGroup(entries);
}

TEST(FileGroupWrite, KeptFilesStayAndLeaveNothingBehind) {
    test::TempDir dir;
    AtomicFile::write(dir / "old", std::string_view("before"));
    auto written = writeTwo(dir.path(), "after");
    EXPECT_EQ(written.failures(), std::vector<std::exception_ptr>(2));
    EXPECT_EQ(readFile(dir / "old"), "after") << "in place before the decision";
    written.keep();
    EXPECT_EQ(readFile(dir / "old"), "after");
    EXPECT_EQ(readFile(dir / "new"), "after");
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{"old", "new"}));
}

// Taking back needs no room: it works on a disk with not one free byte, and also when the
// group is dropped undecided.
TEST(FileGroupWrite, TakingBackRestoresThePreviousFilesOnAFullDisk) {
    test::SmallFileSystem disk;
    SCOPED_TRACE("writes fail through the " + disk.kind());
    for (const bool explicitly : {true, false}) {
        SCOPED_TRACE(explicitly ? "taken back" : "dropped undecided");
        AtomicFile::write(disk / "old", std::string_view("before"));
        {
            auto written = writeTwo(disk.path(), std::string(20000, 'x'));
            ASSERT_EQ(written.failures(), std::vector<std::exception_ptr>(2));
            disk.fill();
            if (explicitly) {
                EXPECT_TRUE(written.takeBackAll());
            }
        }
        disk.release();
        EXPECT_EQ(readFile(disk / "old"), "before");
        EXPECT_FALSE(fs::exists(disk / "new"));
        EXPECT_EQ(names(disk.path()), std::set<std::string>{"old"});
    }
}

TEST(FileGroupWrite, AnEntryThatCannotBeReplacedFailsAlone) {
    test::TempDir dir;
    AtomicFile::write(dir / "new", std::string_view("before"));
    fs::create_directories(dir / "old" / "inside");
    auto written = writeTwo(dir.path(), "after");
    EXPECT_TRUE(written.failures()[0]);
    EXPECT_FALSE(written.failures()[1]);
    EXPECT_TRUE(written.takeBack({0, 1}).empty());
    EXPECT_TRUE(fs::is_directory(dir / "old" / "inside"));
    EXPECT_EQ(readFile(dir / "new"), "before");
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{"old", "new"}));
}

}  // namespace
}  // namespace folivar
