#include "app/auth/AccountSectionView.h"

#include "app/SystemIcon.h"
#include "app/auth/PendingInviteRow.h"

#include <gtkmm/image.h>
#include <gtkmm/label.h>

namespace folivar {

namespace {

Gtk::Box* makeCard(Gtk::Orientation orientation, int spacing) {
    auto* card = Gtk::make_managed<Gtk::Box>(orientation, spacing);
    card->add_css_class("card");
    return card;
}

// The content of a card, inset from its rounded edge.
Gtk::Box* makeCardContent(Gtk::Box& card, Gtk::Orientation orientation, int spacing) {
    auto* content = Gtk::make_managed<Gtk::Box>(orientation, spacing);
    content->set_margin(12);
    content->set_hexpand(true);
    card.append(*content);
    return content;
}

Gtk::Label* makeText(const std::string& text, std::initializer_list<const char*> styles) {
    auto* label = Gtk::make_managed<Gtk::Label>(text);
    label->set_xalign(0);
    for (const char* style : styles) label->add_css_class(style);
    return label;
}

// A person icon beside a title and its caption, then the card's button at the end.
Gtk::Box* makePersonRow(const char* systemImage, bool accent, const std::string& title, const std::string& caption,
                        Gtk::Button& button) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(systemIcon(systemImage));
    icon->set_icon_size(Gtk::IconSize::LARGE);
    icon->add_css_class(accent ? "accent" : "dim-label");
    row->append(*icon);
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    texts->set_hexpand(true);
    texts->set_valign(Gtk::Align::CENTER);
    texts->append(*makeText(title, {"body"}));
    texts->append(*makeText(caption, {"caption", "dim-label"}));
    row->append(*texts);
    button.set_valign(Gtk::Align::CENTER);
    row->append(button);
    return row;
}

}  // namespace

AccountSectionView::AccountSectionView(std::shared_ptr<AppState> appState, OpenURI openURI)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 12), appState_(appState),
      model_(AccountSectionModel::create(appState, std::move(openURI))), cards_(Gtk::Orientation::VERTICAL, 12) {
    set_name("account-section");
    append(*makeText("Account", {"heading"}));
    append(cards_);
    appState_->currentUserChanged().connect(sigc::mem_fun(*this, &AccountSectionView::showAccount));
    model_->changed().connect(sigc::mem_fun(*this, &AccountSectionView::showViewState));
    showAccount();
    // Loaded once per appearance of the section, whatever sign-ins follow while it stays.
    appState_->startTask(model_->loadPendingInvites());
}

void AccountSectionView::showAccount() {
    while (auto* child = cards_.get_first_child()) cards_.remove(*child);
    tokenContent_ = nullptr;
    invites_ = nullptr;
    tokenEntryGroup_ = nullptr;
    tokenEntry_ = nullptr;
    applyToken_ = nullptr;
    if (model_->isSignedIn()) {
        cards_.append(*makeUserCard());
        cards_.append(*makeTokenCard());
        invites_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
        cards_.append(*invites_);
        appState_->startTask(model_->readCurrentToken());
    } else {
        cards_.append(*makeSignedOutCard());
    }
    showViewState();
}

Gtk::Widget* AccountSectionView::makeUserCard() {
    auto* card = makeCard(Gtk::Orientation::HORIZONTAL, 0);
    auto* signOut = Gtk::make_managed<Gtk::Button>("Sign Out");
    signOut->signal_clicked().connect([this] { appState_->startTask(model_->signOut()); });
    auto* content = makeCardContent(*card, Gtk::Orientation::HORIZONTAL, 0);
    content->append(*makePersonRow("person.circle.fill", true, model_->userEmail(), "Signed in", *signOut));
    return card;
}

Gtk::Widget* AccountSectionView::makeTokenCard() {
    auto* card = makeCard(Gtk::Orientation::VERTICAL, 0);
    auto* content = makeCardContent(*card, Gtk::Orientation::VERTICAL, 0);
    auto* group = Gtk::make_managed<Gtk::Expander>("Session Token");
    group->set_name("session-token-group");
    tokenContent_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    tokenContent_->set_margin_top(8);
    group->set_child(*tokenContent_);
    content->append(*group);
    return card;
}

Gtk::Widget* AccountSectionView::makeSignedOutCard() {
    auto* card = makeCard(Gtk::Orientation::VERTICAL, 0);
    auto* content = makeCardContent(*card, Gtk::Orientation::VERTICAL, 12);
    auto* signIn = Gtk::make_managed<Gtk::Button>("Sign In");
    signIn->add_css_class("suggested-action");
    signIn->signal_clicked().connect([this] { appState_->startTask(model_->openLogin()); });
    content->append(*makePersonRow("person.circle", false, "Not signed in", "Sign in to sync across devices", *signIn));

    tokenEntryGroup_ = Gtk::make_managed<Gtk::Expander>("Use Session Token");
    tokenEntryGroup_->set_name("token-entry-group");
    tokenEntryGroup_->property_expanded().signal_changed().connect([this] {
        if (tokenEntryGroup_->get_expanded() != model_->showTokenEntry()) {
            model_->setShowTokenEntry(tokenEntryGroup_->get_expanded());
        }
    });
    auto* entryBox = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    entryBox->set_margin_top(8);
    tokenEntry_ = Gtk::make_managed<Gtk::PasswordEntry>();
    tokenEntry_->set_name("token-entry");
    tokenEntry_->property_placeholder_text() = "Paste token here";
    tokenEntry_->add_css_class("monospace");
    tokenEntry_->add_css_class("caption");
    tokenEntry_->signal_changed().connect([this] {
        std::string text = tokenEntry_->get_text();
        if (text != model_->tokenInput()) model_->setTokenInput(std::move(text));
    });
    entryBox->append(*tokenEntry_);
    applyToken_ = Gtk::make_managed<Gtk::Button>("Sign In with Token");
    applyToken_->add_css_class("suggested-action");
    applyToken_->set_halign(Gtk::Align::START);
    applyToken_->signal_clicked().connect([this] { appState_->startTask(model_->applyManualToken()); });
    entryBox->append(*applyToken_);
    tokenEntryGroup_->set_child(*entryBox);
    content->append(*tokenEntryGroup_);
    return card;
}

void AccountSectionView::showViewState() {
    if (tokenEntry_) {
        if (tokenEntry_->get_text().raw() != model_->tokenInput()) tokenEntry_->set_text(model_->tokenInput());
        applyToken_->set_sensitive(model_->canApplyToken());
        if (tokenEntryGroup_->get_expanded() != model_->showTokenEntry()) {
            tokenEntryGroup_->set_expanded(model_->showTokenEntry());
        }
    }
    if (tokenContent_) showToken();
    if (invites_) showInvites();
}

void AccountSectionView::showToken() {
    while (auto* child = tokenContent_->get_first_child()) tokenContent_->remove(*child);
    if (!model_->hasToken()) {
        tokenContent_->append(*makeText("No token available", {"dim-label"}));
        return;
    }
    // Drawn masked and not selectable: the token can leave only through "Copy Token".
    auto* masked = makeText(AccountSectionModel::maskedToken(), {"monospace", "caption"});
    masked->set_name("masked-token");
    tokenContent_->append(*masked);
    auto* copy = Gtk::make_managed<Gtk::Button>("Copy Token");
    copy->set_halign(Gtk::Align::START);
    copy->signal_clicked().connect(sigc::mem_fun(*this, &AccountSectionView::copyToken));
    tokenContent_->append(*copy);
}

void AccountSectionView::showInvites() {
    while (auto* child = invites_->get_first_child()) invites_->remove(*child);
    const auto rows = model_->inviteRows();
    invites_->set_visible(!rows.empty());
    if (rows.empty()) return;
    invites_->append(*makeText("Pending Invites", {"heading"}));
    for (const auto& row : rows) {
        auto invite = row.invite;
        auto accept = [this, invite] { appState_->startTask(model_->acceptInvite(invite)); };
        invites_->append(*Gtk::make_managed<PendingInviteRow>(row, accept));
    }
}

void AccountSectionView::copyToken() {
    auto clipboard = get_clipboard();
    model_->copyToken([&](const std::string& token) { clipboard->set_text(token); });
}

}  // namespace folivar
