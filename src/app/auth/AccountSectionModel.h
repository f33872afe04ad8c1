#pragma once

#include "app/AppState.h"
#include "app/auth/LoginPage.h"
#include "core/sync/SharingRecords.h"

#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace folivar {

// The "Account" section of the settings page. Signed out: the browser sign-in and a sign-in
// with a pasted session token. Signed in: the user with sign-out, the session token (masked;
// it leaves the program only through copyToken()) and the invitations waiting for this user,
// accepted one at a time into local stores.
//
// A main-actor object holding only view state; the account itself lives in AppState and the
// services. The invitations belong to the account they were loaded for: a sign-out or an
// account switch clears them, and a load or acceptance that a switch overtakes is dropped. Made with create(): each operation keeps the model alive until it ends, so a task
// started by the widget runs to its end even when the settings page has gone.
class AccountSectionModel : public std::enable_shared_from_this<AccountSectionModel> {
public:
    static constexpr const char* tag = "Account";

    // One invitation as its row shows it.
    struct InviteRow {
        PendingInvite invite;
        bool isAccepting = false;
        // "Store: <store id>"
        std::string title;
        // "From <inviter> · <role> access"
        std::string detail;
    };

    static std::shared_ptr<AccountSectionModel> create(std::shared_ptr<AppState> appState, OpenURI openURI);

    AccountSectionModel(const AccountSectionModel&) = delete;
    AccountSectionModel& operator=(const AccountSectionModel&) = delete;
    ~AccountSectionModel();

    // ---- view state; changed() follows every assignment ----
    const std::vector<PendingInvite>& pendingInvites() const { return pendingInvites_; }
    const std::optional<std::string>& acceptingInviteId() const { return acceptingInviteId_; }
    bool showTokenEntry() const { return showTokenEntry_; }
    void setShowTokenEntry(bool value);
    const std::string& tokenInput() const { return tokenInput_; }
    void setTokenInput(std::string value);
    sigc::signal<void()>& changed() { return changed_; }

    // ---- what the section shows ----
    bool isSignedIn() const { return appState_->currentUser().has_value(); }
    // The signed-in user's e-mail; empty while signed out.
    std::string userEmail() const;
    // Whether the "Session Token" group has a token to show and copy.
    bool hasToken() const { return currentToken_.has_value(); }
    // The token as the screen draws it: a fixed run of bullets that tells nothing of the token.
    static std::string maskedToken();
    // "Sign In with Token" is enabled.
    bool canApplyToken() const { return !tokenInput_.empty(); }
    std::vector<InviteRow> inviteRows() const;

    // ---- actions (the widget starts each as a main-actor task) ----
    Task<void> openLogin();
    Task<void> loadPendingInvites();
    Task<void> acceptInvite(PendingInvite invite);
    Task<void> applyManualToken();
    Task<void> signOut();
    // Reads the stored token for the "Session Token" group; run whenever the signed-in cards appear.
    Task<void> readCurrentToken();
    // "Copy Token": hands exactly the stored token to `toClipboard`, at once; nothing without one.
    void copyToken(const std::function<void(const std::string&)>& toClipboard) const;

private:
    AccountSectionModel(std::shared_ptr<AppState> appState, OpenURI openURI);

    // The coroutines behind the actions; `self` keeps the model alive while one runs.
    Task<void> loadPendingInvitesHeld(std::shared_ptr<AccountSectionModel> self);
    Task<void> acceptInviteHeld(std::shared_ptr<AccountSectionModel> self, PendingInvite invite);
    Task<void> applyManualTokenHeld(std::shared_ptr<AccountSectionModel> self);
    Task<void> readCurrentTokenHeld(std::shared_ptr<AccountSectionModel> self);
    Task<std::shared_ptr<SyncEngine>> sessionSyncEngine();
    void setAcceptingInviteId(std::optional<std::string> value);
    // Sign-out and every account switch: the invitations were the previous account's.
    void forgetInvites();

    std::shared_ptr<AppState> appState_;
    OpenURI openURI_;
    std::vector<PendingInvite> pendingInvites_;
    std::optional<std::string> acceptingInviteId_;
    bool showTokenEntry_ = false;
    std::string tokenInput_;
    std::optional<std::string> currentToken_;
    sigc::signal<void()> changed_;
    sigc::connection userWatcher_;
};

}  // namespace folivar
