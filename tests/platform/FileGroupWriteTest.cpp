/*
 * Tests writing several files as one group whose outcome is decided afterwards. The files are
 * already in place when writeGroup() returns; keep() makes that final, while taking back or
 * dropping the returned object undoes it. Most tests go through writeTwo(), which covers both
 * kinds of undoing when "old" exists beforehand: restoring a file and removing one. Listing the
 * folder afterwards shows whether temporary or saved files were left behind.
 */
#include "platform/AtomicFile.h"
#include "support/FileBytes.h"
#include "support/SmallFileSystem.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <optional>
#include <functional>
#include <set>
#include <sstream>

namespace folivar {
namespace {

namespace fs = std::filesystem;

// A sorted set makes the comparison independent of the order in which the directory is read.
// Hidden files are included, subfolders are not entered.
std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.insert(entry.path().filename().string());
    return found;
}

// "old" replaced by a larger content and "new" created, side by side.
FileGroupWrite writeTwo(const fs::path& folder, const std::string& content) {
    // The spans own nothing: both entries view the bytes of content, which must stay alive while
    // the group is written.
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
    // One slot for each entry, in entry order; a null pointer means that the entry succeeded, so
    // two null pointers mean no failure.
    EXPECT_EQ(written.failures(), std::vector<std::exception_ptr>(2));
    EXPECT_EQ(test::readFileText(dir / "old"), "after") << "in place before the decision";
    written.keep();
    EXPECT_EQ(test::readFileText(dir / "old"), "after");
    EXPECT_EQ(test::readFileText(dir / "new"), "after");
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
            // Filled only now, because placing two files of 20000 bytes needs room itself.
            disk.fill();
            // In the second pass nothing is called, and the end of this scope destroys the
            // undecided group while the disk is still full.
            if (explicitly) {
                EXPECT_TRUE(written.takeBackAll());
            }
        }
        // Must come after the scope above, or the undoing would run with free space. The next pass
        // also needs room to write "before" again.
        disk.release();
        EXPECT_EQ(test::readFileText(disk / "old"), "before");
        EXPECT_FALSE(fs::exists(disk / "new"));
        EXPECT_EQ(names(disk.path()), std::set<std::string>{"old"});
    }
}

TEST(FileGroupWrite, AnEntryThatCannotBeReplacedFailsAlone) {
    test::TempDir dir;
    AtomicFile::write(dir / "new", std::string_view("before"));
    // A folder with something in it cannot be replaced by a file, so entry 0 fails while entry 1
    // goes through.
    fs::create_directories(dir / "old" / "inside");
    auto written = writeTwo(dir.path(), "after");
    EXPECT_TRUE(written.failures()[0]);
    EXPECT_FALSE(written.failures()[1]);
    // Entry 0 was never placed, yet asking for it back along with entry 1 still gives an empty
    // result, and its folder stays untouched.
    EXPECT_TRUE(written.takeBack({0, 1}).empty());
    EXPECT_TRUE(fs::is_directory(dir / "old" / "inside"));
    EXPECT_EQ(test::readFileText(dir / "new"), "before");
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{"old", "new"}));
}

// The work done beside the flushes (a store's writes marker) runs before any file is placed;
// when it fails, nothing is placed and no temporary file stays.
TEST(FileGroupWrite, WorkBesideTheFlushesEndsBeforeAnyFileIsPlaced) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the work fails" : "the work succeeds");
        test::TempDir dir;
        AtomicFile::write(dir / "old", std::string_view("before"));
        const std::string content = "after";
        const std::vector<AtomicFile::GroupEntry> entries{
            {dir / "old", std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())},
            {dir / "new", std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())},
        };
        // Both start at values that the final checks reject, so work that never ran fails the test
        // instead of passing unnoticed.
        std::optional<std::string> oldDuringWork;
        bool newDuringWork = true;
        const std::function<void()> work = [&] {
            oldDuringWork = test::readFileText(dir / "old");
            newDuringWork = fs::exists(dir / "new");
            if (fails) throw std::runtime_error("refused");
        };
        if (fails) {
            EXPECT_THROW(AtomicFile::writeGroup(entries, work), std::runtime_error);
            EXPECT_EQ(test::readFileText(dir / "old"), "before");
            EXPECT_EQ(names(dir.path()), std::set<std::string>{"old"});
        } else {
            // The group is a temporary here: without keep() it would be dropped undecided at the
            // end of the statement and the files taken back.
            AtomicFile::writeGroup(entries, work).keep();
            EXPECT_EQ(test::readFileText(dir / "new"), "after");
        }
        EXPECT_EQ(oldDuringWork, std::optional<std::string>("before"));
        EXPECT_FALSE(newDuringWork);
    }
}

// A file system that refuses an attribute still gets the file; the group says so.
TEST(FileGroupWrite, AnAttributeTheFileSystemRefusesIsReported) {
    test::TempDir dir;
    const std::string content = "x";
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    // On Linux an attribute name needs a known namespace such as "user."; a name without one is
    // refused. The empty name must not count as refused.
    for (const auto& [name, refused] : std::vector<std::pair<std::string, bool>>{
             {"user.folivar.test", false}, {"", false}, {"nonamespace.test", true}}) {
        SCOPED_TRACE(name);
        auto written = AtomicFile::writeGroup({{dir / "file", bytes, ExtendedAttribute{name, "v"}}});
        EXPECT_EQ(written.attributeRefused(), refused);
        // A refused attribute is reported apart from failures(), so the entry itself still counts
        // as written.
        EXPECT_FALSE(written.failures()[0]);
        written.keep();
        EXPECT_EQ(test::readFileText(dir / "file"), "x");
    }
}

}  // namespace
}  // namespace folivar
