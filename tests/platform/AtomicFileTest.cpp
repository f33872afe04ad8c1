#include "platform/AtomicFile.h"
#include "support/FileBytes.h"
#include "support/FileModes.h"
#include "support/ScopedUmask.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/resource.h>

namespace folivar {
namespace {

std::size_t entryCount(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

TEST(AtomicFile, CreatesAndReplacesWithoutLeftovers) {
    test::TempDir dir;
    AtomicFile::write(dir / "doc.automerge", std::string_view("first version"));
    EXPECT_EQ(test::readFileText(dir / "doc.automerge"), "first version");
    AtomicFile::write(dir / "doc.automerge", std::string_view("second"));
    EXPECT_EQ(test::readFileText(dir / "doc.automerge"), "second");
    AtomicFile::write(dir / "doc.automerge", std::string_view(""));
    EXPECT_EQ(test::readFileText(dir / "doc.automerge"), "");
    EXPECT_EQ(entryCount(dir.path()), 1u);
}

// Written files hold the user's data: owner only, whatever the umask, also when they replace
// a file that was open to others.
TEST(AtomicFile, WrittenFilesAreReadableByTheirOwnerOnly) {
    test::ScopedUmask umask(022);
    test::TempDir dir;
    AtomicFile::write(dir / "new.json", std::string_view("{}"));
    std::ofstream(dir / "old.json") << "old";
    std::filesystem::permissions(dir / "old.json", std::filesystem::perms(0644));
    AtomicFile::write(dir / "old.json", std::string_view("new"));
    EXPECT_EQ(test::modeOf(dir / "new.json"), 0600u);
    EXPECT_EQ(test::modeOf(dir / "old.json"), 0600u);
}

// The temporary file's name must not be what limits the target's: every name up to the
// file system's limit (255 bytes here) can be written.
TEST(AtomicFile, WritesEveryNameTheFileSystemAccepts) {
    test::TempDir dir;
    for (std::size_t length : {std::size_t(1), std::size_t(210), std::size_t(254), std::size_t(255)}) {
        const std::string name(length, 'n');
        AtomicFile::write(dir / name, std::string_view("content"));
        EXPECT_EQ(test::readFileText(dir / name), "content") << length;
        AtomicFile::write(dir / name, std::string_view("replaced"));
        EXPECT_EQ(test::readFileText(dir / name), "replaced") << length;
    }
    EXPECT_THROW(AtomicFile::write(dir / std::string(256, 'n'), std::string_view("x")),
                 std::filesystem::filesystem_error);
    EXPECT_EQ(entryCount(dir.path()), 4u);
}

TEST(AtomicFile, MissingFolderThrows) {
    test::TempDir dir;
    EXPECT_THROW(AtomicFile::write(dir / "absent" / "x", std::string_view("x")), std::filesystem::filesystem_error);
}

TEST(AtomicFile, FailedRenameKeepsTargetAndRemovesTemporary) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "target");
    std::ofstream(dir / "target" / "inside") << "kept";
    EXPECT_THROW(AtomicFile::write(dir / "target", std::string_view("new")), std::filesystem::filesystem_error);
    EXPECT_EQ(test::readFileText(dir / "target" / "inside"), "kept");
    EXPECT_EQ(entryCount(dir.path()), 1u);
}

// A write that runs out of room part-way (here: the file size limit) must not touch the
// old file and must not leave the partial temporary file behind.
TEST(AtomicFile, FailedWriteKeepsOldContentAndRemovesTemporary) {
    test::TempDir dir;
    AtomicFile::write(dir / "state.json", std::string_view("old content"));

    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool threw = false;
    try {
        AtomicFile::write(dir / "state.json", std::string(100000, 'x'));
    } catch (const std::filesystem::filesystem_error&) {
        threw = true;
    }
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_TRUE(threw);
    EXPECT_EQ(test::readFileText(dir / "state.json"), "old content");
    EXPECT_EQ(entryCount(dir.path()), 1u);
}

}  // namespace
}  // namespace folivar
