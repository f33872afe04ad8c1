#pragma once

#include "app/auth/AccountSectionModel.h"

#include <gtkmm/box.h>

#include <functional>

namespace folivar {

// One invitation under "Pending Invites": the store and who invited with which role, and an
// "Accept" button that shows a spinner and is disabled while this invitation's acceptance runs.
class PendingInviteRow : public Gtk::Box {
public:
    PendingInviteRow(const AccountSectionModel::InviteRow& row, std::function<void()> onAccept);

private:
    std::function<void()> onAccept_;
};

}  // namespace folivar
