#include "core/storage/DataDirectoryError.h"
#include "core/storage/UserDataDirectory.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace folivar {
namespace {

namespace fs = std::filesystem;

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

TEST(UserDataDirectory, UserIdsThatAreNotOnePlainComponentNameNoFolder) {
    test::TempDir root;
    for (const std::string& id : std::vector<std::string>{"", ".", "..", "../x", "a/b", "/abs", std::string("a\0b", 3)}) {
        try {
            UserDataDirectory::getDataDirectory(id, root.path());
            ADD_FAILURE() << "accepted user id '" << id << "'";
        } catch (const DataDirectoryError& error) {
            EXPECT_EQ(error.message(), "Invalid user id for a data folder: " + id);
        }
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
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"u1", "u2"}));
}

}  // namespace
}  // namespace folivar
