#include "core/index/IndexManager.h"
#include "core/index/WalIndexVfs.h"
#include "support/SmallBlockFileSystem.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace folivar {
namespace {

// SQLite extends the wal-index file by one byte at the end of each 4 KiB page. On 1 KiB blocks
// the rest of each page would stay a hole until a store through the mapping fills it, which
// a full disk turns into SIGBUS. An index opened again, which reads and writes nothing, has the
// blocks of its whole wal-index all the same.
TEST(WalIndexVfs, AnOpenedIndexHasEveryBlockOfItsWalIndexOnSmallBlocks) {
    test::SmallBlockFileSystem disk;
    if (!disk.usable()) GTEST_SKIP() << disk.why();
    ASSERT_FALSE(WalIndexVfs::name().empty());
    {
        IndexManager index(disk / "index.sqlite");
        index.upsert("k", JSONObject{{"n", 1}});
    }
    IndexManager index(disk / "index.sqlite");
    struct stat status {};
    ASSERT_EQ(::stat((disk / "index.sqlite-shm").c_str(), &status), 0);
    ASSERT_GT(status.st_size, 0);
    EXPECT_GE(status.st_blocks * 512, status.st_size) << "bytes with blocks: " << status.st_blocks * 512;
    EXPECT_EQ(index.countItems(), 1);
}

}  // namespace
}  // namespace folivar
