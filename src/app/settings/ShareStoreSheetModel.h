#pragma once

#include "app/AppState.h"
#include "core/storage/StoreMetadata.h"
#include "core/sync/SharingRecords.h"

#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace folivar {

// The sharing sheet of one store: who has access as the relay reports it, the invitation by
// e-mail with a role, and removing a person's access, all through the session's sync engine.
// Keeps nothing between presentations. Main actor only; each operation keeps the model alive
// until it ends, and nothing serialises them (the last load to finish wins).
//
// Body states, first match wins: loading (isLoading), failed load (error), member list.
class ShareStoreSheetModel : public std::enable_shared_from_this<ShareStoreSheetModel> {
public:
    // The tag of its log lines.
    static constexpr const char* tag = "Share";

    enum class RoleColour { purple, blue, green, gray };

    struct Role {
        const char* title;
        const char* value;
    };

    static constexpr const char* notConnectedText = "Not connected to sync";
    static constexpr const char* emptyListText = "Only you have access to this store.";
    static constexpr const char* notAdminText = "Only the owner or admins can invite or remove people.";
    // The invitation picker's items, in order.
    static const std::vector<Role>& roles();

    static std::shared_ptr<ShareStoreSheetModel> create(std::shared_ptr<AppState> appState, StoreMetadata store,
                                                        std::function<void(bool)> setPresented);
    ~ShareStoreSheetModel();

    const std::shared_ptr<AppState>& appState() const { return appState_; }
    const StoreMetadata& store() const { return store_; }
    // "Sharing: <name>".
    std::string title() const { return "Sharing: " + store_.name; }
    const std::vector<StorePermission>& permissions() const { return permissions_; }
    bool isLoading() const { return isLoading_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::string& newEmail() const { return newEmail_; }
    void setNewEmail(std::string value);
    const std::string& newRole() const { return newRole_; }
    void setNewRole(std::string value);
    bool isInviting() const { return isInviting_; }

    // The signed-in user's own entry has the role "owner" or "admin".
    bool canAdmin() const { return canAdmin(permissions_, currentUserId()); }
    std::optional<std::string> currentUserId() const;
    bool isInviteEnabled() const { return !newEmail_.empty() && !isInviting_; }

    static bool canAdmin(const std::vector<StorePermission>& permissions, const std::optional<std::string>& userId);
    // A member's row shows "(you)".
    static bool isOwnRow(const StorePermission& permission, const std::optional<std::string>& currentUserId);
    // A member's row has a remove button: the viewer administers, the member is not an owner
    // and not the viewer.
    static bool showsRemoveButton(const StorePermission& permission, const std::optional<std::string>& currentUserId,
                                  bool canAdmin);

    static std::string roleTitle(const std::string& role);
    static RoleColour roleColour(const std::string& role);

    // "Done".
    void done() { setPresented_(false); }
    // The operations. The caller keeps the model alive while one runs.
    Task<void> loadPermissions();
    Task<void> inviteUser();
    Task<void> revokeAccess(StorePermission permission);
    // The same started as main-actor tasks that hold the model until they end; the sheet's
    // buttons and its appearance use these.
    void startLoad();
    void startInvite();
    void startRevoke(StorePermission permission);

    // Any state of the sheet changed, the signed-in user included.
    sigc::signal<void()>& changed() { return changed_; }

private:
    ShareStoreSheetModel(std::shared_ptr<AppState> appState, StoreMetadata store, std::function<void(bool)> setPresented);
    Task<std::shared_ptr<SyncEngine>> findSyncEngine();
    static Task<void> retained(std::shared_ptr<ShareStoreSheetModel> self, Task<void> operation);

    std::shared_ptr<AppState> appState_;
    StoreMetadata store_;
    std::function<void(bool)> setPresented_;
    std::vector<StorePermission> permissions_;
    bool isLoading_ = true;
    std::optional<std::string> error_;
    std::string newEmail_;
    std::string newRole_ = "read";
    bool isInviting_ = false;
    sigc::signal<void()> changed_;
    sigc::connection userWatcher_;
};

}  // namespace folivar
