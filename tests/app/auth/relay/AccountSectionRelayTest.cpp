// The account section against a real keyring (run under with-keyring.sh) and the development
// relay and auth server: a pasted session token signs in, the token is shown only masked, is
// copied exactly and never logged; the invitations of another user are listed and accepted
// into local stores that sync.
#include "app/OnCore.h"
#include "app/auth/AccountSectionModel.h"
#include "app/support/RelayDevice.h"
#include "core/auth/AuthError.h"
#include "core/auth/TestTokens.h"
#include "core/sync/SyncError.h"
#include "support/DevServer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>

namespace folivar {
namespace {

using namespace std::chrono_literals;

// One device with the settings page's account section.
class Device : public test::RelayDevice {
public:
    explicit Device(const ServerConfiguration& servers) : RelayDevice(servers) { section = newSection(); }

    ~Device() { section.reset(); }

    // The section as it is made each time the settings page appears.
    std::shared_ptr<AccountSectionModel> newSection() {
        return AccountSectionModel::create(state, [](const std::string&) {});
    }

    void applyToken(const std::string& token) {
        section->setShowTokenEntry(true);
        section->setTokenInput(token);
        main().run(section->applyManualToken());
    }

    bool listsStore(const std::string& storeId) const {
        const auto& stores = state->stores();
        return std::any_of(stores.begin(), stores.end(), [&](const StoreMetadata& s) { return s.id == storeId; });
    }

    std::shared_ptr<AccountSectionModel> section;
};

class AccountSectionRelay : public ::testing::Test {
protected:
    test::DevServer server;
};

TEST_F(AccountSectionRelay, APastedTokenSignsInAndTheTokenIsOnlyEverCopiedNeverShownOrLogged) {
    const test::DevServer::Token ada = server.issueToken("ada@example.com");
    Device device(Device::serversOf(server));

    // A refused token is not stored, under a real keyring too.
    const std::string expired = test::tokenFor(ada.userId, "ada@example.com", 1'000'000'000);
    device.applyToken(expired);
    EXPECT_TRUE(device.log().contains("[Account] Failed to apply token: " + AuthError::tokenExpired().diagnostic()));
    device.main().run(device.section->readCurrentToken());
    EXPECT_FALSE(device.section->hasToken());

    device.applyToken(ada.token);

    ASSERT_TRUE(device.section->isSignedIn());
    EXPECT_EQ(device.section->userEmail(), "ada@example.com");
    EXPECT_EQ(device.state->currentUser()->id, ada.userId);
    EXPECT_TRUE(device.log().contains("[Account] Token applied for: ada@example.com"));
    EXPECT_TRUE(device.log().contains("[App] Connected to sync relay"));
    EXPECT_EQ(device.section->tokenInput(), "") << "the field is emptied";
    EXPECT_FALSE(device.section->showTokenEntry()) << "and its group collapsed";

    // The signed-in cards read the stored token: shown masked, copied exactly.
    device.main().run(device.section->readCurrentToken());
    ASSERT_TRUE(device.section->hasToken());
    const std::string masked = AccountSectionModel::maskedToken();
    EXPECT_FALSE(masked.empty());
    EXPECT_TRUE(std::all_of(masked.begin(), masked.end(), [](char byte) { return static_cast<unsigned char>(byte) >= 0x80; }))
        << "the mask holds no character of any token";
    std::vector<std::string> copied;
    device.section->copyToken([&](const std::string& text) { copied.push_back(text); });
    EXPECT_EQ(copied, std::vector<std::string>{ada.token});

    device.main().run(device.section->signOut());
    EXPECT_FALSE(device.section->isSignedIn());
    EXPECT_EQ(device.state->currentUser(), std::nullopt);
    device.main().run(device.section->readCurrentToken());
    EXPECT_FALSE(device.section->hasToken()) << "signing out deleted the stored token";

    // Nothing the whole session wrote holds the token or its signature.
    const std::string signature = ada.token.substr(ada.token.rfind('.') + 1);
    for (const std::string& line : device.log().lines()) {
        EXPECT_EQ(line.find(ada.token), std::string::npos) << line;
        EXPECT_EQ(line.find(signature), std::string::npos) << line;
        EXPECT_EQ(line.find(expired), std::string::npos) << line;
    }
}

TEST_F(AccountSectionRelay, InvitationsFromTheRelayAreAcceptedOneAtATimeIntoSyncedLocalStores) {
    const test::DevServer::Token adaToken = server.issueToken("ada@example.com");
    const test::DevServer::Token bobToken = server.issueToken("bob@example.com");
    const ServerConfiguration servers = Device::serversOf(server);
    Device ada(servers);
    ada.applyToken(adaToken.token);
    ASSERT_TRUE(ada.section->isSignedIn());
    const std::string shared = std::string(ada.call("stores.create", {{"name", "Shared"}}).as_object().at("id").as_string());
    ada.call("set", {{"storeId", shared}, {"key", "greeting"}, {"value", "hello"}});
    std::shared_ptr<SyncEngine> adaEngine = ada.syncEngine();
    ASSERT_NE(adaEngine, nullptr);
    auto invite = [&](const std::string& role) {
        return ada.main().run(onCore(ada.main().coreExecutor(), adaEngine->inviteUser(shared, "bob@example.com", role)));
    };

    Device bob(servers);
    bob.applyToken(bobToken.token);
    ASSERT_TRUE(bob.section->isSignedIn());

    // Nothing waits for bob yet: no card and no line.
    bob.main().run(bob.section->loadPendingInvites());
    EXPECT_TRUE(bob.section->pendingInvites().empty());
    EXPECT_FALSE(bob.log().containsFragment("[Account] Found "));

    // The invitation appears when the section appears again.
    const std::string inviteId = invite("write");
    bob.section = bob.newSection();
    bob.main().run(bob.section->loadPendingInvites());
    ASSERT_EQ(bob.section->pendingInvites(), (std::vector<PendingInvite>{{inviteId, shared, "write", "ada@example.com"}}));
    EXPECT_TRUE(bob.log().contains("[Account] Found 1 pending invite(s)"));
    const auto rows = bob.section->inviteRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].title, "Store: " + shared);
    EXPECT_EQ(rows[0].detail, "From ada@example.com \u00B7 write access");
    EXPECT_FALSE(rows[0].isAccepting);

    // A refused acceptance leaves the invitation listed and its button enabled again.
    bob.main().run(bob.section->acceptInvite(PendingInvite{"invite_missing", shared, "write", "ada@example.com"}));
    EXPECT_TRUE(bob.log().contains("[Account] Failed to accept invite: " +
                                   SyncError::sharingError("Invite not found: invite_missing").diagnostic()));
    EXPECT_EQ(bob.section->pendingInvites().size(), 1u);
    EXPECT_EQ(bob.section->acceptingInviteId(), std::nullopt);

    std::vector<std::optional<std::string>> accepting;
    bob.section->changed().connect([&] {
        if (accepting.empty() || accepting.back() != bob.section->acceptingInviteId()) {
            accepting.push_back(bob.section->acceptingInviteId());
        }
    });
    bob.main().run(bob.section->acceptInvite(bob.section->pendingInvites().front()));

    EXPECT_EQ(accepting, (std::vector<std::optional<std::string>>{inviteId, std::nullopt}));
    for (const std::string& line : {"[Account] Accepted invite for store: " + shared + " with role: write",
                                    "[Account] Created local store for accepted invite: " + shared,
                                    "[Account] Started sync for store: " + shared}) {
        EXPECT_TRUE(bob.log().contains(line)) << line;
    }
    EXPECT_TRUE(bob.section->pendingInvites().empty());
    EXPECT_TRUE(bob.listsStore(shared)) << "the store list was refreshed";
    EXPECT_TRUE(bob.main().runUntil([&] { return bob.valueText(shared, "greeting") == "\"hello\""; }, 30s))
        << "the accepted store's data arrives";

    // An invitation to a store bob already holds creates nothing, and still syncs and refreshes.
    invite("read");
    bob.section = bob.newSection();
    bob.main().run(bob.section->loadPendingInvites());
    ASSERT_EQ(bob.section->pendingInvites().size(), 1u);
    bob.main().run(bob.section->acceptInvite(bob.section->pendingInvites().front()));
    EXPECT_TRUE(bob.log().contains("[Account] Accepted invite for store: " + shared + " with role: read"));
    EXPECT_EQ(test::countLinesStartingWith(bob.log(), "[Account] Created local store for accepted invite: "), 1);
    EXPECT_EQ(test::countLinesStartingWith(bob.log(), "[Account] Started sync for store: " + shared), 2);
    EXPECT_EQ(test::countLinesStartingWith(bob.log(), "[Account] Failed"), 1) << "only the refused acceptance";
}

// Sign-out and an account switch leave nothing of the previous account on the settings page:
// neither its invitations (with their Accept buttons) nor its stores.
TEST_F(AccountSectionRelay, TheNextAccountSeesNoneOfThePreviousAccountsInvitationsOrStores) {
    const ServerConfiguration servers = Device::serversOf(server);
    Device ada(servers);
    ada.applyToken(server.issueToken("ada@example.com").token);
    const std::string shared = std::string(ada.call("stores.create", {{"name", "Shared"}}).as_object().at("id").as_string());
    std::shared_ptr<SyncEngine> adaEngine = ada.syncEngine();
    ada.main().run(onCore(ada.main().coreExecutor(), adaEngine->inviteUser(shared, "bob@example.com", "write")));

    Device bob(servers);
    const std::string bobToken = server.issueToken("bob@example.com").token;
    auto signInBob = [&] {
        bob.applyToken(bobToken);
        const std::string own = std::string(bob.call("stores.create", {{"name", "Bob's"}}).as_object().at("id").as_string());
        bob.main().run(bob.state->refreshStores());
        bob.main().run(bob.section->loadPendingInvites());
        EXPECT_EQ(bob.section->pendingInvites().size(), 1u);
        EXPECT_TRUE(bob.listsStore(own));
        return own;
    };

    const std::string first = signInBob();
    bob.main().run(bob.section->signOut());
    EXPECT_TRUE(bob.section->pendingInvites().empty()) << "signed out: no invitation of bob's";
    EXPECT_TRUE(bob.section->inviteRows().empty());
    EXPECT_FALSE(bob.listsStore(first)) << "the store list was refreshed at sign-out";

    // Signed in again, then the account switches to carol with a pasted token.
    const std::string second = signInBob();
    bob.applyToken(server.issueToken("carol@example.com").token);
    EXPECT_EQ(bob.state->currentUser()->email, "carol@example.com");
    EXPECT_TRUE(bob.section->pendingInvites().empty()) << "carol sees none of bob's invitations";
    EXPECT_FALSE(bob.listsStore(first));
    EXPECT_FALSE(bob.listsStore(second));
}

}  // namespace
}  // namespace folivar
