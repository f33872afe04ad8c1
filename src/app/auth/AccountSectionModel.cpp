/*
 * Backs the account section: sign-in and sign-out, the access token, and the invites to shared
 * stores. Its longer tasks send their work to the core executor and come back to change the
 * fields, and `changed_` tells the screen to read them again. As the session can change during any
 * such wait, the invite tasks remember the bridge handler they began with and compare it before
 * using their results.
 */
#include "app/auth/AccountSectionModel.h"

#include "app/ErrorText.h"
#include "app/OnCore.h"
#include "platform/Log.h"

#include <algorithm>

namespace folivar {

// The tasks call shared_from_this(), which needs an object already owned by a shared_ptr, so
// instances are made here.
std::shared_ptr<AccountSectionModel> AccountSectionModel::create(std::shared_ptr<AppState> appState, OpenURI openURI) {
    return std::shared_ptr<AccountSectionModel>(new AccountSectionModel(std::move(appState), std::move(openURI)));
}

AccountSectionModel::AccountSectionModel(std::shared_ptr<AppState> appState, OpenURI openURI)
    : appState_(std::move(appState)), openURI_(std::move(openURI)) {
    // The invites belong to the signed-in user, so a change of user drops them. The lambda holds a
    // bare `this`, hence the disconnect in the destructor.
    userWatcher_ = appState_->currentUserChanged().connect([this] { forgetInvites(); });
}

AccountSectionModel::~AccountSectionModel() { userWatcher_.disconnect(); }

void AccountSectionModel::forgetInvites() {
    pendingInvites_.clear();
    acceptingInviteId_.reset();
    changed_.emit();
}

void AccountSectionModel::setShowTokenEntry(bool value) {
    showTokenEntry_ = value;
    changed_.emit();
}

void AccountSectionModel::setTokenInput(std::string value) {
    tokenInput_ = std::move(value);
    changed_.emit();
}

void AccountSectionModel::setAcceptingInviteId(std::optional<std::string> value) {
    acceptingInviteId_ = std::move(value);
    changed_.emit();
}

std::string AccountSectionModel::userEmail() const {
    const auto& user = appState_->currentUser();
    return user ? user->email : std::string();
}

std::string AccountSectionModel::maskedToken() {
    // Always the same length, so not even the token's length can be read off the screen.
    std::string bullets;
    for (int i = 0; i < 24; ++i) bullets += "\u2022";
    return bullets;
}

std::vector<AccountSectionModel::InviteRow> AccountSectionModel::inviteRows() const {
    std::vector<InviteRow> rows;
    for (const PendingInvite& invite : pendingInvites_) {
        // An empty `acceptingInviteId_` equals no id, so no row is marked as busy while nothing is
        // being accepted.
        rows.push_back(InviteRow{invite, acceptingInviteId_ == invite.id, "Store: " + invite.storeId,
                                 "From " + invite.inviterEmail + " \u00B7 " + invite.role + " access"});
    }
    return rows;
}

Task<void> AccountSectionModel::openLogin() { return openLoginPage(appState_, tag, openURI_); }

Task<void> AccountSectionModel::signOut() { return appState_->logout(); }

// The shared pointer passed along is stored in the coroutine's frame as its unnamed parameter, so
// the model lives until the task ends even if the screen lets go of it. The other Held methods
// work the same way.
Task<void> AccountSectionModel::loadPendingInvites() { return loadPendingInvitesHeld(shared_from_this()); }

Task<void> AccountSectionModel::acceptInvite(PendingInvite invite) {
    return acceptInviteHeld(shared_from_this(), std::move(invite));
}

Task<void> AccountSectionModel::applyManualToken() { return applyManualTokenHeld(shared_from_this()); }

Task<void> AccountSectionModel::readCurrentToken() { return readCurrentTokenHeld(shared_from_this()); }

void AccountSectionModel::copyToken(const std::function<void(const std::string&)>& toClipboard) const {
    // Until readCurrentToken() has found a token there is nothing to copy, and the clipboard
    // callback is not called.
    if (currentToken_) toClipboard(*currentToken_);
}

// Asks for the engine on the core executor; the lambda keeps its own reference to the bridge for
// that trip. The result is null without a bridge, and callers must also expect a null engine. This
// coroutine does not hold the model itself but relies on the caller that awaits it.
Task<std::shared_ptr<SyncEngine>> AccountSectionModel::sessionSyncEngine() {
    auto bridge = appState_->bridgeHandler();
    if (!bridge) co_return nullptr;
    auto currentEngine = [bridge] { return bridge->getSyncEngine(); };
    co_return co_await onCore(appState_->coreExecutor(), currentEngine);
}

Task<void> AccountSectionModel::loadPendingInvitesHeld(std::shared_ptr<AccountSectionModel>) {
    if (!appState_->currentUser()) co_return;
    // Taken before the first wait, so that the check after the waits can tell whether the session
    // was replaced.
    const auto session = appState_->bridgeHandler();
    std::shared_ptr<SyncEngine> engine = co_await sessionSyncEngine();
    if (!engine) co_return;
    std::vector<PendingInvite> invites;
    try {
        invites = co_await onCore(appState_->coreExecutor(), engine->listPendingInvites());
    } catch (const std::exception& error) {
        log(tag, "Failed to load pending invites: " + errorDiagnostic(error));
        // A failed load leaves the list shown before as it was.
        co_return;
    }
    // Invites fetched for an earlier session are dropped instead of being shown in the new one.
    if (appState_->bridgeHandler() != session) co_return;
    pendingInvites_ = std::move(invites);
    changed_.emit();
    if (!pendingInvites_.empty()) {
        log(tag, "Found " + std::to_string(pendingInvites_.size()) + " pending invite(s)");
    }
}

Task<void> AccountSectionModel::acceptInviteHeld(std::shared_ptr<AccountSectionModel>, PendingInvite invite) {
    // Marks the row as busy. Each early return below has to clear the mark again, or the row would
    // stay busy.
    setAcceptingInviteId(invite.id);
    // The accepted store goes into the session that accepted it, or nowhere.
    const auto session = appState_->bridgeHandler();
    // Read together with the session, before any wait, so both come from the same moment.
    auto stores = appState_->storeManager();
    std::shared_ptr<SyncEngine> engine = co_await sessionSyncEngine();
    if (!engine) {
        setAcceptingInviteId(std::nullopt);
        co_return;
    }

    AcceptedInvite accepted;
    try {
        accepted = co_await onCore(appState_->coreExecutor(), engine->acceptInvite(invite.id));
    } catch (const std::exception& error) {
        log(tag, "Failed to accept invite: " + errorDiagnostic(error));
        setAcceptingInviteId(std::nullopt);
        co_return;
    }
    log(tag, "Accepted invite for store: " + accepted.storeId + " with role: " + accepted.role);
    // Matched by id, since the list may have been reloaded or emptied during the wait; if the
    // invite is no longer there, nothing is erased.
    std::erase_if(pendingInvites_, [&](const PendingInvite& listed) { return listed.id == invite.id; });
    changed_.emit();

    // The invite is already accepted by now; only the local store, its sync and the refresh are
    // skipped.
    if (!stores || appState_->bridgeHandler() != session) {
        setAcceptingInviteId(std::nullopt);
        co_return;
    }
    std::shared_ptr<Store> existing;
    try {
        existing = co_await onCore(appState_->coreExecutor(), stores->getStore(accepted.storeId));
    } catch (const std::exception&) {
        // An id the registry cannot open is not a local store; creating it reports why.
    }
    // Reached with null both when the store is not found and when the lookup threw.
    if (!existing) {
        try {
            co_await onCore(appState_->coreExecutor(), stores->createRemoteStore(accepted.storeId, accepted.role));
            log(tag, "Created local store for accepted invite: " + accepted.storeId);
        } catch (const std::exception& error) {
            log(tag, "Failed to create local store: " + errorDiagnostic(error));
        }
    }
    // Tried even when creating the store failed, and a failure here is only logged, so the store
    // list is refreshed in each of these cases.
    try {
        co_await onCore(appState_->coreExecutor(), engine->syncStore(accepted.storeId));
        log(tag, "Started sync for store: " + accepted.storeId);
    } catch (const std::exception& error) {
        log(tag, "Failed to sync store: " + errorDiagnostic(error));
    }
    co_await appState_->refreshStores();
    setAcceptingInviteId(std::nullopt);
}

Task<void> AccountSectionModel::applyManualTokenHeld(std::shared_ptr<AccountSectionModel>) {
    if (tokenInput_.empty()) co_return;
    // The catch branch returns, so past the try block `user` holds a value. A rejected token
    // leaves the input and the entry field as they were for another attempt.
    std::optional<AuthUser> user;
    try {
        user = co_await appState_->checkSignInToken(tokenInput_);
    } catch (const std::exception& error) {
        log(tag, "Failed to apply token: " + errorDiagnostic(error));
        co_return;
    }
    log(tag, "Token applied for: " + user->email);
    // The token is stored as the session switches to its user, not while a merge decision waits.
    co_await appState_->handleLoginSuccess(*user, tokenInput_);
    // Cleared only after the sign-in has been handled, because the call above still takes the
    // token from this field.
    tokenInput_.clear();
    showTokenEntry_ = false;
    changed_.emit();
}

Task<void> AccountSectionModel::readCurrentTokenHeld(std::shared_ptr<AccountSectionModel>) {
    // The local pointer keeps the auth manager alive while the token is read on the core executor.
    auto auth = appState_->authManager();
    currentToken_ = co_await onCore(appState_->coreExecutor(), auth->currentToken());
    changed_.emit();
}

}  // namespace folivar
