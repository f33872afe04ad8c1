#pragma once

#include "app/settings/ShareStoreSheetModel.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/dropdown.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace folivar {

// The sharing sheet of one store: the people with access, the invitation form for owners and
// admins, and the remove buttons. Loads the members once when it opens.
class ShareStoreSheet : public Gtk::Window {
public:
    ShareStoreSheet(Gtk::Window* parent, std::shared_ptr<ShareStoreSheetModel> model);

    ShareStoreSheetModel& model() { return *model_; }

private:
    void showBody();
    Gtk::Widget* makeLoading();
    Gtk::Widget* makeFailure(const std::string& message);
    Gtk::Widget* makeList();
    Gtk::Widget* makeInviteForm();
    void startLoad();
    void showInviteState();

    // What the body was last drawn from.
    struct Shown {
        bool isLoading;
        std::optional<std::string> error;
        std::vector<StorePermission> permissions;
        std::optional<std::string> currentUserId;
        friend bool operator==(const Shown&, const Shown&) = default;
    };

    std::shared_ptr<ShareStoreSheetModel> model_;
    Gtk::Box body_;
    // The invitation form lives across reloads so that what is typed survives them.
    Gtk::Entry emailEntry_;
    Gtk::DropDown rolePicker_;
    Gtk::Button inviteButton_;
    bool showingForm_ = false;
    std::optional<Shown> shown_;
};

// One member: e-mail (with "(you)" for the viewer), user id, role badge and, when allowed, the
// remove button.
class PermissionRow : public Gtk::Box {
public:
    PermissionRow(const StorePermission& permission, const std::optional<std::string>& currentUserId, bool canAdmin,
                  std::function<void()> onRevoke);

private:
    std::function<void()> onRevoke_;
};

// A member's role, capitalised, in the role's colour.
class RoleBadge : public Gtk::Label {
public:
    explicit RoleBadge(const std::string& role);
};

}  // namespace folivar
