/*
 * Tests the sharing sheet in two parts. The rules for admin rights, remove buttons and role badges
 * are static functions, checked with tables of plain values and no state. The sheet itself runs on
 * a loaded state without a sync engine, so loading ends in an error and inviting or revoking comes
 * back without effect; these asynchronous calls are run to their end on the main actor. Closing is
 * reported through a callback that clears the fixture's flag.
 */
#include "SettingsTestSupport.h"
#include "app/settings/ShareStoreSheetModel.h"

#include <gtest/gtest.h>

namespace folivar {
namespace {

using RoleColour = ShareStoreSheetModel::RoleColour;

StorePermission member(const std::string& userId, const std::string& role) {
    return {userId, userId + "@example.com", role};
}

TEST(ShareStoreSheetRules, AdminControlsFollowTheViewersOwnEntry) {
    const std::vector<StorePermission> members{member("owner1", "owner"), member("admin1", "admin"),
                                               member("writer1", "write"), member("reader1", "read"),
                                               member("odd1", "Owner")};
    struct Case {
        std::optional<std::string> viewer;
        bool canAdmin;
    };
    // The role comes from the viewer's entry in the list and is matched exactly: odd1 holds
    // "Owner" with a capital and gets no rights, as does a viewer with no entry.
    const Case cases[] = {{std::nullopt, false}, {"owner1", true}, {"admin1", true}, {"writer1", false},
                          {"reader1", false},    {"odd1", false},  {"stranger", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(ShareStoreSheetModel::canAdmin(members, c.viewer), c.canAdmin) << c.viewer.value_or("nobody");
    }
    EXPECT_FALSE(ShareStoreSheetModel::canAdmin({}, std::string("owner1")));
}

TEST(ShareStoreSheetRules, RemoveButtonsSpareOwnersAndTheViewer) {
    struct Case {
        StorePermission permission;
        std::optional<std::string> viewer;
        bool canAdmin;
        bool ownRow;
        bool removable;
    };
    // canAdmin is passed in, not worked out from the viewer, so the second row can pair it with no
    // viewer: then the row is nobody's own and the button shows. The fourth row keeps an admin
    // from removing themselves.
    const Case cases[] = {
        {member("w", "write"), "admin1", true, false, true},
        {member("r", "read"), std::nullopt, true, false, true},
        {member("o", "owner"), "admin1", true, false, false},
        {member("admin1", "admin"), "admin1", true, true, false},
        {member("w", "write"), "w2", false, false, false},
        {member("w", "write"), "w", false, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ShareStoreSheetModel::isOwnRow(c.permission, c.viewer), c.ownRow) << c.permission.userId;
        EXPECT_EQ(ShareStoreSheetModel::showsRemoveButton(c.permission, c.viewer, c.canAdmin), c.removable)
            << c.permission.userId;
    }
}

TEST(ShareStoreSheetRules, RoleBadgeCapitalisesAndColoursKnownRoles) {
    struct Case {
        const char* role;
        const char* title;
        RoleColour colour;
    };
    // Titles ignore the case of the input but colours do not: "Owner" keeps its title and falls
    // back to gray. Words start after a space, not after a hyphen, so "co-EDITOR" becomes
    // "Co-editor".
    const Case cases[] = {
        {"owner", "Owner", RoleColour::purple}, {"admin", "Admin", RoleColour::blue},   {"write", "Write", RoleColour::green},
        {"read", "Read", RoleColour::gray},     {"Owner", "Owner", RoleColour::gray},   {"co-EDITOR", "Co-editor", RoleColour::gray},
        {"super user", "Super User", RoleColour::gray}, {"", "", RoleColour::gray},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ShareStoreSheetModel::roleTitle(c.role), c.title);
        EXPECT_EQ(ShareStoreSheetModel::roleColour(c.role), c.colour) << c.role;
    }
    const auto& roles = ShareStoreSheetModel::roles();
    ASSERT_EQ(roles.size(), 3u);
    EXPECT_STREQ(roles[0].value, "read");
    EXPECT_STREQ(roles[2].title, "Admin");
}

class ShareStoreSheetModelTest : public ::testing::Test, public test::SettingsFixture {
protected:
    std::shared_ptr<ShareStoreSheetModel> sheetFor(const StoreMetadata& store) {
        // The callback writes to the fixture through this, so a sheet must not call it after the
        // fixture has gone.
        return ShareStoreSheetModel::create(state, store, [this](bool value) { presented = value; });
    }
    bool presented = true;
};

TEST_F(ShareStoreSheetModelTest, WithoutASyncEngineTheSheetSaysSoAndActionsDoNothing) {
    auto store = createStore("Shared");
    // With a user signed in, the missing engine is what stops the actions, not a missing user.
    state->setCurrentUser(AuthUser{.id = "u1", .email = "ada@example.com", .expiresAt = {}});
    auto sheet = sheetFor(store);
    EXPECT_EQ(sheet->title(), "Sharing: Shared");
    // It opens loading, with the invitation form's defaults.
    EXPECT_TRUE(sheet->isLoading());
    EXPECT_EQ(sheet->newRole(), "read");
    EXPECT_FALSE(sheet->isInviteEnabled());

    main().run(sheet->loadPermissions());
    EXPECT_FALSE(sheet->isLoading());
    EXPECT_EQ(sheet->error(), "Not connected to sync");
    // "Retry" looks again, and finds nothing again.
    main().run(sheet->loadPermissions());
    EXPECT_EQ(sheet->error(), "Not connected to sync");

    // Blanks count as typed: the button is enabled for them.
    sheet->setNewEmail("  ");
    EXPECT_TRUE(sheet->isInviteEnabled());
    // Returns with the busy flag down and the typed address kept, so the form is ready for another
    // try.
    main().run(sheet->inviteUser());
    EXPECT_FALSE(sheet->isInviting());
    EXPECT_EQ(sheet->newEmail(), "  ");
    main().run(sheet->revokeAccess(member("u2", "write")));
    EXPECT_EQ(test::countLinesStartingWith(log(), "[Share] "), 0);

    sheet->done();
    EXPECT_FALSE(presented);
}

}  // namespace
}  // namespace folivar
