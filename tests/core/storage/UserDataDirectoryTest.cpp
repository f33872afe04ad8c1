/*
 * Checks how user ids map to data folders and when such a folder counts as existing or holding
 * data. Each test works in a temporary root of its own, so the folder tree starts empty and is
 * built up step by step between expectations. The id tests compare the answer of canHoldUserId
 * with a real attempt to open a session, while the lookup tests plant empty marker files and
 * folders and then query the tree.
 */
#include "core/storage/DataDirectoryError.h"
#include "core/storage/StoreManager.h"
#include "core/storage/UserDataDirectory.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace folivar {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first, since an output stream creates a file but no folders. The
// stream is a temporary, so the file is closed when the statement ends.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "";
}

TEST(UserDataDirectory, NamespaceFolders) {
    test::TempDir root;
    EXPECT_EQ(UserDataDirectory::getDataDirectory(std::nullopt, root.path()), root / "data" / "anonymous");
    EXPECT_EQ(UserDataDirectory::getDataDirectory("u1", root.path()), root / "data" / "users" / "u1");
    EXPECT_FALSE(fs::exists(root / "data"));  // nothing is created
}

// Whether a session of this user can open: its registry and a store of its own, real SQLite files.
bool sessionOpens(const std::string& userId, const fs::path& root) {
    // Opening and creating a store both count: a std::exception from any step, including a
    // rejected id, becomes false. The folders made on the way are left in place.
    try {
        const fs::path folder = UserDataDirectory::getDataDirectory(userId, root);
        fs::create_directories(folder);
        StoreManager stores(folder);
        runSync(stores.createStore("Notes", {}, false));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

TEST(UserDataDirectory, AUserIdNamesAFolderOnlyWhereItsSessionOpens) {
    struct Case {
        const char* name;
        std::string userId;
        bool held;
    };
    const Case cases[] = {
        {"a short id", "u1", true},
        {"a file name's full length", std::string(255, 'a'), true},
        {"longer than a file name", std::string(256, 'a'), false},
        {"a path", "../x", false},
        {"empty", "", false},
    };
    test::TempDir root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UserDataDirectory::canHoldUserId(c.userId, root.path()), c.held);
        if (c.held) {
            EXPECT_TRUE(sessionOpens(c.userId, root.path()));
        }
    }
    // A 256-byte name can make the file system report an error instead of "not found"; the
    // error_code overload then returns false where the other would throw.
    std::error_code tooLong;
    EXPECT_FALSE(fs::exists(root / "data" / "users" / std::string(256, 'a'), tooLong));

    // Below a deep data folder the session's databases reach SQLite's path limit before the id
    // reaches the file-name limit: the longest id held still opens, one byte more would not.
    const fs::path deep = root / std::string(200, 'd') / std::string(100, 'e');
    // Tries every length up to 255 and keeps the last one accepted.
    std::size_t longest = 0;
    for (std::size_t length = 1; length <= 255; ++length) {
        if (UserDataDirectory::canHoldUserId(std::string(length, 'b'), deep)) longest = length;
    }
    ASSERT_GT(longest, 0u);
    // Staying below 255 shows that the path limit was what stopped the id. It also keeps longest +
    // 1 within the file-name limit, so the failed opening below comes from the path's length.
    ASSERT_LT(longest, 255u);
    EXPECT_TRUE(sessionOpens(std::string(longest, 'b'), deep));
    EXPECT_FALSE(sessionOpens(std::string(longest + 1, 'c'), deep));
}

TEST(UserDataDirectory, UserIdsThatAreNotOnePlainComponentNameNoFolder) {
    test::TempDir root;
    // The explicit length 3 keeps the NUL byte inside the id; built from the literal alone, the
    // string would end at "a", a valid id.
    for (const std::string& id : std::vector<std::string>{"", ".", "..", "../x", "a/b", "/abs", std::string("a\0b", 3)}) {
        try {
            UserDataDirectory::getDataDirectory(id, root.path());
            ADD_FAILURE() << "accepted user id '" << id << "'";
        } catch (const DataDirectoryError& error) {
            EXPECT_EQ(error.message(), "Invalid user id for a data folder: " + id);
        }
        // The same ids that make getDataDirectory throw yield a plain false here.
        EXPECT_FALSE(UserDataDirectory::userNamespaceExists(id, root.path()));
    }
    // ../x would otherwise name <root>/data/x; a platform.sqlite there must not count.
    touch(root / "data" / "x" / "platform.sqlite");
    EXPECT_FALSE(UserDataDirectory::userNamespaceExists("../x", root.path()));
}

TEST(UserDataDirectory, NamespaceExistsOnlyWithItsPlatformDatabase) {
    test::TempDir root;
    fs::create_directories(root / "data" / "users" / "u1" / "stores");
    EXPECT_FALSE(UserDataDirectory::userNamespaceExists("u1", root.path()));
    // The file is empty, so its presence alone decides, not its content.
    touch(root / "data" / "users" / "u1" / "platform.sqlite");
    EXPECT_TRUE(UserDataDirectory::userNamespaceExists("u1", root.path()));
}

TEST(UserDataDirectory, AnonymousDataIgnoresInternalAndHiddenEntries) {
    test::TempDir root;
    const auto stores = root / "data" / "anonymous" / "stores";
    EXPECT_FALSE(UserDataDirectory::anonymousHasData(root.path()));  // folder missing
    fs::create_directories(stores / "_system");
    touch(stores / ".DS_Store");
    EXPECT_FALSE(UserDataDirectory::anonymousHasData(root.path()));
    // An empty folder with an ordinary name is enough to count as data.
    fs::create_directories(stores / "ABC");
    EXPECT_TRUE(UserDataDirectory::anonymousHasData(root.path()));
}

TEST(UserDataDirectory, AnonymousDataCountsEntriesByNameNotKind) {
    test::TempDir root;
    touch(root / "data" / "anonymous" / "stores" / "plainfile");
    EXPECT_TRUE(UserDataDirectory::anonymousHasData(root.path()));
}

TEST(UserDataDirectory, ListsOnlyUserFoldersWithAPlatformDatabase) {
    test::TempDir root;
    EXPECT_TRUE(UserDataDirectory::listUserNamespaces(root.path()).empty());
    touch(root / "data" / "users" / "u1" / "platform.sqlite");
    touch(root / "data" / "users" / "u2" / "platform.sqlite");
    fs::create_directories(root / "data" / "users" / "u3");
    auto names = UserDataDirectory::listUserNamespaces(root.path());
    // Directory iteration has no specified order, so the names are sorted before comparing. u3 has
    // a folder but no platform.sqlite and must be absent.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"u1", "u2"}));
}

}  // namespace
}  // namespace folivar
