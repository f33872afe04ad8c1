#include "platform/AtomicFile.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/resource.h>

namespace folivar {
namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::size_t entryCount(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

TEST(AtomicFile, CreatesAndReplacesWithoutLeftovers) {
    test::TempDir dir;
    AtomicFile::write(dir / "doc.automerge", std::string_view("first version"));
    EXPECT_EQ(readFile(dir / "doc.automerge"), "first version");
    AtomicFile::write(dir / "doc.automerge", std::string_view("second"));
    EXPECT_EQ(readFile(dir / "doc.automerge"), "second");
    AtomicFile::write(dir / "doc.automerge", std::string_view(""));
    EXPECT_EQ(readFile(dir / "doc.automerge"), "");
    EXPECT_EQ(entryCount(dir.path()), 1u);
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
    EXPECT_EQ(readFile(dir / "target" / "inside"), "kept");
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
    EXPECT_EQ(readFile(dir / "state.json"), "old content");
    EXPECT_EQ(entryCount(dir.path()), 1u);
}

}  // namespace
}  // namespace folivar
