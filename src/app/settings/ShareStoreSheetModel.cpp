/*
 * Holds the state behind the sharing sheet and runs its load, invite and revoke operations as
 * coroutines started through AppState. Calls to the sync engine go through onCore with the core
 * executor, and state changes are announced with changed_, from which the sheet redraws. A
 * successful invite or revoke reloads the whole list instead of editing it locally. The static
 * helpers work out rights, badges and remove buttons from the permissions and the signed-in user's
 * id.
 */
#include "app/settings/ShareStoreSheetModel.h"

#include "app/ErrorText.h"
#include "app/OnCore.h"
#include "platform/Log.h"

#include <cctype>

namespace folivar {

const std::vector<ShareStoreSheetModel::Role>& ShareStoreSheetModel::roles() {
    static const std::vector<Role> roles{{"Read", "read"}, {"Write", "write"}, {"Admin", "admin"}};
    return roles;
}

std::shared_ptr<ShareStoreSheetModel> ShareStoreSheetModel::create(std::shared_ptr<AppState> appState,
                                                                   StoreMetadata store,
                                                                   std::function<void(bool)> setPresented) {
    // The start methods call shared_from_this, which works only on an object already owned by a
    // shared_ptr.
    return std::shared_ptr<ShareStoreSheetModel>(
        new ShareStoreSheetModel(std::move(appState), std::move(store), std::move(setPresented)));
}

ShareStoreSheetModel::ShareStoreSheetModel(std::shared_ptr<AppState> appState, StoreMetadata store,
                                           std::function<void(bool)> setPresented)
    : appState_(std::move(appState)), store_(std::move(store)), setPresented_(std::move(setPresented)) {
    // Who is signed in decides the "(you)" mark, the admin controls and the remove buttons.
    userWatcher_ = appState_->currentUserChanged().connect([this] { changed_.emit(); });
}

// The watcher's lambda holds a raw this, and AppState can outlive the model, so the connection has
// to end here.
ShareStoreSheetModel::~ShareStoreSheetModel() { userWatcher_.disconnect(); }

void ShareStoreSheetModel::setNewEmail(std::string value) {
    newEmail_ = std::move(value);
    changed_.emit();
}

void ShareStoreSheetModel::setNewRole(std::string value) {
    newRole_ = std::move(value);
    changed_.emit();
}

std::optional<std::string> ShareStoreSheetModel::currentUserId() const {
    if (!appState_->currentUser()) return std::nullopt;
    return appState_->currentUser()->id;
}

// Rights are read from the given list, so they are false until a load has brought the user's own
// entry. Role names must match exactly, in lower case.
bool ShareStoreSheetModel::canAdmin(const std::vector<StorePermission>& permissions,
                                    const std::optional<std::string>& userId) {
    if (!userId) return false;
    for (const StorePermission& permission : permissions) {
        if (permission.userId == *userId && (permission.role == "owner" || permission.role == "admin")) return true;
    }
    return false;
}

bool ShareStoreSheetModel::isOwnRow(const StorePermission& permission, const std::optional<std::string>& currentUserId) {
    return currentUserId && *currentUserId == permission.userId;
}

// Even an admin gets no button on an owner's row or on their own.
bool ShareStoreSheetModel::showsRemoveButton(const StorePermission& permission,
                                             const std::optional<std::string>& currentUserId, bool canAdmin) {
    return canAdmin && permission.role != "owner" && !isOwnRow(permission, currentUserId);
}

// A word starts at the beginning or after whitespace: "store ADMIN" becomes "Store Admin", while
// "co-owner" becomes "Co-owner" because a hyphen starts no word.
std::string ShareStoreSheetModel::roleTitle(const std::string& role) {
    std::string title = role;
    bool wordStart = true;
    for (char& c : title) {
        // The character functions are undefined for most negative values, which a plain char above
        // 0x7F can be.
        const auto byte = static_cast<unsigned char>(c);
        // Only ASCII letters change case; other bytes (UTF-8 included) are kept as they are.
        if (std::isalpha(byte) && byte < 0x80) {
            c = static_cast<char>(wordStart ? std::toupper(byte) : std::tolower(byte));
            wordStart = false;
        } else {
            wordStart = std::isspace(byte) != 0;
        }
    }
    return title;
}

ShareStoreSheetModel::RoleColour ShareStoreSheetModel::roleColour(const std::string& role) {
    if (role == "owner") return RoleColour::purple;
    if (role == "admin") return RoleColour::blue;
    if (role == "write") return RoleColour::green;
    return RoleColour::gray;
}

// Yields null when there is no bridge, and callers check for null. The lambda shares ownership of
// the bridge for the call made through the core executor.
Task<std::shared_ptr<SyncEngine>> ShareStoreSheetModel::findSyncEngine() {
    std::shared_ptr<BridgeHandler> bridge = appState_->bridgeHandler();
    if (!bridge) co_return nullptr;
    auto getEngine = [bridge] { return bridge->getSyncEngine(); };
    co_return co_await onCore(appState_->coreExecutor(), getEngine);
}

void ShareStoreSheetModel::startLoad() { appState_->startTask(retained(shared_from_this(), loadPermissions())); }

void ShareStoreSheetModel::startInvite() { appState_->startTask(retained(shared_from_this(), inviteUser())); }

void ShareStoreSheetModel::startRevoke(StorePermission permission) {
    appState_->startTask(retained(shared_from_this(), revokeAccess(std::move(permission))));
}

// A coroutine keeps its parameters in its frame, so self holds the model until the operation ends,
// even if the sheet closes meanwhile. The operations themselves carry only a raw this.
Task<void> ShareStoreSheetModel::retained([[maybe_unused]] std::shared_ptr<ShareStoreSheetModel> self,
                                          Task<void> operation) {
    co_await std::move(operation);
}

Task<void> ShareStoreSheetModel::loadPermissions() {
    // Set and announced before the first wait, so the sheet can show its spinner while the engine
    // is still being looked up.
    isLoading_ = true;
    error_.reset();
    changed_.emit();
    std::shared_ptr<SyncEngine> engine = co_await findSyncEngine();
    if (!engine) {
        error_ = notConnectedText;
        isLoading_ = false;
        changed_.emit();
        co_return;
    }
    try {
        permissions_ = co_await onCore(appState_->coreExecutor(), engine->listPermissions(store_.id));
    } catch (const std::exception& failure) {
        // The previous list stays, hidden by the error.
        error_ = errorMessage(failure);
    }
    isLoading_ = false;
    changed_.emit();
}

Task<void> ShareStoreSheetModel::inviteUser() {
    if (newEmail_.empty()) co_return;
    isInviting_ = true;
    changed_.emit();
    std::shared_ptr<SyncEngine> engine = co_await findSyncEngine();
    if (!engine) {
        isInviting_ = false;
        changed_.emit();
        co_return;
    }
    bool invited = false;
    try {
        // The address goes exactly as typed; the relay decides what it accepts.
        co_await onCore(appState_->coreExecutor(), engine->inviteUser(store_.id, newEmail_, newRole_));
        invited = true;
    } catch (const std::exception& failure) {
        // The typed address stays in the model, ready for another try.
        log(tag, "Failed to invite: " + errorDiagnostic(failure));
    }
    if (invited) {
        // Cleared before the reload, since the rebuilt form takes its text from newEmail_.
        newEmail_.clear();
        co_await loadPermissions();
    }
    // The button stays busy through the reload. The list is already drawn by now, so this last
    // signal only gives the button its label back.
    isInviting_ = false;
    changed_.emit();
}

Task<void> ShareStoreSheetModel::revokeAccess(StorePermission permission) {
    std::shared_ptr<SyncEngine> engine = co_await findSyncEngine();
    if (!engine) co_return;
    bool revoked = false;
    try {
        co_await onCore(appState_->coreExecutor(), engine->revokeAccess(store_.id, permission.userId));
        revoked = true;
    } catch (const std::exception& failure) {
        log(tag, "Failed to revoke: " + errorDiagnostic(failure));
    }
    // Only a reload takes the member off the list; a failed removal leaves it as it was.
    if (revoked) co_await loadPermissions();
}

}  // namespace folivar
