// The sharing sheet against the development relay with real sign-ins (a keyring under
// with-keyring.sh): an owner lists, invites, sees the accepted member and removes them; the
// relay's refusals and an engine without a connection show as the sheet shows failures.
#include "app/OnCore.h"
#include "app/settings/NewStoreSheetModel.h"
#include "app/settings/ShareStoreSheetModel.h"
#include "app/support/RelayDevice.h"
#include "support/DevServer.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace folivar {
namespace {

using namespace std::chrono_literals;

// One signed-in user on a device of their own.
class Device : public test::RelayDevice {
public:
    Device(const ServerConfiguration& servers, const std::string& token) : RelayDevice(servers) {
        openCallback("folivar://auth?token=" + token);
    }

    bool isConnected() {
        auto engine = syncEngine();
        auto get = [engine] { return engine->getIsConnected(); };
        return main().run(folivar::onCore(main().coreExecutor(), get));
    }

    std::shared_ptr<ShareStoreSheetModel> sharingSheet(const StoreMetadata& store) {
        return ShareStoreSheetModel::create(state, store, [](bool) {});
    }
};

// The sharing sheet's lines among those captured.
std::vector<std::string> shareLines(const test::LogCapture& capture) {
    std::vector<std::string> lines = capture.lines();
    std::erase_if(lines, [](const std::string& line) { return !line.starts_with("[Share]"); });
    return lines;
}

std::vector<std::pair<std::string, std::string>> membersOf(const ShareStoreSheetModel& sheet) {
    std::vector<std::pair<std::string, std::string>> members;
    for (const StorePermission& permission : sheet.permissions()) members.emplace_back(permission.email, permission.role);
    std::sort(members.begin(), members.end());
    return members;
}

class ShareStoreSheetRelay : public ::testing::Test {
protected:
    test::DevServer server;
};

TEST_F(ShareStoreSheetRelay, OwnerInvitesAMemberWhoAcceptsAndIsThenRemoved) {
    const auto ada = server.issueToken("ada@example.com");
    const auto bob = server.issueToken("bob@example.com");
    const ServerConfiguration servers = Device::serversOf(server);
    Device owner(servers, ada.token);
    Device member(servers, bob.token);

    // The owner creates the store through the new-store sheet and it reaches the relay.
    bool created = false;
    auto newSheet = NewStoreSheetModel::create(owner.state, [&](bool presented) { created = !presented; });
    newSheet->form().name = "Team";
    newSheet->createStore();
    ASSERT_TRUE(owner.main().runUntil([&] { return created; }));
    const StoreMetadata store = owner.state->stores().at(0);
    owner.onCore(owner.syncEngine()->syncStore(store.id));
    ASSERT_TRUE(owner.refreshUntil([&] { return owner.state->storeSyncStatuses().at(store.id) == StoreSyncStatus::synced(); }));

    auto sheet = owner.sharingSheet(store);
    owner.main().run(sheet->loadPermissions());
    ASSERT_EQ(sheet->error(), std::nullopt);
    EXPECT_EQ(membersOf(*sheet), (std::vector<std::pair<std::string, std::string>>{{"ada@example.com", "owner"}}));
    EXPECT_TRUE(sheet->canAdmin());
    EXPECT_TRUE(ShareStoreSheetModel::isOwnRow(sheet->permissions().at(0), sheet->currentUserId()));

    sheet->setNewEmail("bob@example.com");
    sheet->setNewRole("write");
    owner.main().run(sheet->inviteUser());
    EXPECT_EQ(sheet->newEmail(), "");
    EXPECT_EQ(sheet->newRole(), "write");
    EXPECT_FALSE(sheet->isInviting());
    EXPECT_FALSE(sheet->isLoading());
    // An open invitation is no membership yet.
    EXPECT_EQ(sheet->permissions().size(), 1u);

    // The member accepts through the core.
    auto invites = member.onCore(member.syncEngine()->listPendingInvites());
    ASSERT_EQ(invites.size(), 1u);
    EXPECT_EQ(invites[0].storeId, store.id);
    EXPECT_EQ(invites[0].inviterEmail, "ada@example.com");
    member.onCore(member.syncEngine()->acceptInvite(invites[0].id));

    owner.main().run(sheet->loadPermissions());
    EXPECT_EQ(membersOf(*sheet), (std::vector<std::pair<std::string, std::string>>{{"ada@example.com", "owner"},
                                                                                    {"bob@example.com", "write"}}));
    // A writer sees the members but may change nothing.
    auto memberSheet = member.sharingSheet(store);
    member.main().run(memberSheet->loadPermissions());
    EXPECT_EQ(memberSheet->permissions().size(), 2u);
    EXPECT_FALSE(memberSheet->canAdmin());

    {
        // The relay refuses an address it cannot use: only a log line, the text stays. (The
        // sync engine logs meanwhile as it pleases; only the sheet's lines count.)
        test::LogCapture lines;
        sheet->setNewEmail("not-an-address");
        owner.main().run(sheet->inviteUser());
        EXPECT_EQ(shareLines(lines), std::vector<std::string>{
                                         "[Share] Failed to invite: SyncError.sharingError(\"Invalid e-mail address: not-an-address\")"});
        EXPECT_EQ(sheet->newEmail(), "not-an-address");
        EXPECT_FALSE(sheet->isInviting());

        // Removing the member reloads the list as the relay now reports it.
        StorePermission bobEntry;
        for (const StorePermission& permission : sheet->permissions()) {
            if (permission.email == "bob@example.com") bobEntry = permission;
        }
        EXPECT_TRUE(ShareStoreSheetModel::showsRemoveButton(bobEntry, sheet->currentUserId(), sheet->canAdmin()));
        owner.main().run(sheet->revokeAccess(bobEntry));
        EXPECT_EQ(membersOf(*sheet), (std::vector<std::pair<std::string, std::string>>{{"ada@example.com", "owner"}}));

        // A second removal is refused by the relay and only logged; the list is not reloaded.
        owner.main().run(sheet->revokeAccess(bobEntry));
        EXPECT_TRUE(lines.contains("[Share] Failed to revoke: SyncError.sharingError(\"User has no access to store: " +
                                   store.id + "\")"));
    }

    // The removed member's sheet now meets the relay's refusal, with its message in place of the list.
    member.main().run(memberSheet->loadPermissions());
    EXPECT_EQ(memberSheet->error(), "Access denied to store: " + store.id);
    EXPECT_FALSE(memberSheet->isLoading());
}

TEST_F(ShareStoreSheetRelay, AnEngineWithoutAConnectionShowsNotConnectedToRelay) {
    const auto ada = server.issueToken("ada@example.com");
    Device device(Device::serversAt("ws://127.0.0.1:1", server.authURL()), ada.token);
    ASSERT_NE(device.syncEngine(), nullptr);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (device.isConnected() && std::chrono::steady_clock::now() < deadline) device.main().runFor(50ms);
    ASSERT_FALSE(device.isConnected());
    StoreMetadata store;
    store.id = "A-STORE";
    store.name = "Somewhere";
    auto sheet = device.sharingSheet(store);
    device.main().run(sheet->loadPermissions());
    EXPECT_EQ(sheet->error(), "Not connected to relay");
    EXPECT_FALSE(sheet->isLoading());
}

}  // namespace
}  // namespace folivar
