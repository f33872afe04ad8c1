#pragma once

#include "app/auth/AccountSectionModel.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/expander.h>
#include <gtkmm/passwordentry.h>

#include <memory>

namespace folivar {

// The settings page's "Account" section: the signed-out card (browser sign-in, "Use Session
// Token"), or the user card, the "Session Token" card and the "Pending Invites" list.
class AccountSectionView : public Gtk::Box {
public:
    AccountSectionView(std::shared_ptr<AppState> appState, OpenURI openURI = defaultBrowser());

    AccountSectionModel& model() { return *model_; }

private:
    // Builds the cards of the current sign-in state.
    void showAccount();
    // Brings the cards up to date with the model's view state.
    void showViewState();
    Gtk::Widget* makeUserCard();
    Gtk::Widget* makeTokenCard();
    Gtk::Widget* makeSignedOutCard();
    void showToken();
    void showInvites();
    void copyToken();

    std::shared_ptr<AppState> appState_;
    std::shared_ptr<AccountSectionModel> model_;
    Gtk::Box cards_;
    // Parts of the current cards (owned by them; null when the other state's cards are shown).
    Gtk::Box* tokenContent_ = nullptr;
    Gtk::Box* invites_ = nullptr;
    Gtk::Expander* tokenEntryGroup_ = nullptr;
    Gtk::PasswordEntry* tokenEntry_ = nullptr;
    Gtk::Button* applyToken_ = nullptr;
};

}  // namespace folivar
