/*
 * Draws the sharing window from ShareStoreSheetModel. The model's change signal leads to showBody,
 * which compares a snapshot of the model with the last one drawn: if it differs, the body is
 * rebuilt as spinner, failure or member list; if not, only the invite button is refreshed. The
 * e-mail field, role picker and invite button are members that move from one rebuilt form to the
 * next. User actions go to the model, and the window leaves its closing to its owner.
 */
#include "app/settings/ShareStoreSheet.h"

#include "app/SystemIcon.h"

#include <glibmm/markup.h>
#include <gtkmm/image.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stringlist.h>

namespace folivar {

namespace {

Gtk::Label* makeText(const std::string& text, std::initializer_list<const char*> cssClasses) {
    auto* label = Gtk::make_managed<Gtk::Label>(text);
    label->set_halign(Gtk::Align::START);
    label->set_xalign(0);
    label->set_wrap(true);
    for (const char* cssClass : cssClasses) label->add_css_class(cssClass);
    return label;
}

// A null heading leaves the heading out; makeList uses that for the note shown to viewers who
// cannot invite.
Gtk::Widget* makeSection(const char* heading, Gtk::Widget& content) {
    auto* section = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    if (heading) section->append(*makeText(heading, {"heading"}));
    section->append(content);
    return section;
}

// Gray leaves the switch to share the last return, so a value outside the enum also gets a class.
const char* roleColourClass(ShareStoreSheetModel::RoleColour colour) {
    switch (colour) {
    case ShareStoreSheetModel::RoleColour::purple:
        return "purple";
    case ShareStoreSheetModel::RoleColour::blue:
        return "blue";
    case ShareStoreSheetModel::RoleColour::green:
        return "green";
    case ShareStoreSheetModel::RoleColour::gray:
        break;
    }
    return "gray";
}

}  // namespace

ShareStoreSheet::ShareStoreSheet(Gtk::Window* parent, std::shared_ptr<ShareStoreSheetModel> model)
    : model_(std::move(model)), body_(Gtk::Orientation::VERTICAL, 0) {
    set_name("share-store-sheet");
    set_title(model_->title());
    set_modal(true);
    if (parent) set_transient_for(*parent);
    set_default_size(500, 400);
    set_resizable(false);

    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    header->set_margin(12);
    auto* title = makeText(model_->title(), {"heading"});
    title->set_hexpand(true);
    header->append(*title);
    auto* done = Gtk::make_managed<Gtk::Button>("Done");
    done->signal_clicked().connect([this] { model_->done(); });
    header->append(*done);
    column->append(*header);
    column->append(*Gtk::make_managed<Gtk::Separator>());
    body_.set_vexpand(true);
    column->append(body_);
    set_child(*column);

    emailEntry_.set_name("email-field");
    emailEntry_.set_placeholder_text("Email address");
    emailEntry_.set_hexpand(true);
    emailEntry_.signal_changed().connect([this] {
        // The set_text call in makeInviteForm fires this signal too. Without the flag the model
        // would get its own value back and emit its change signal in the middle of a rebuild.
        if (!showingForm_) model_->setNewEmail(emailEntry_.get_text());
    });
    std::vector<Glib::ustring> titles;
    for (const auto& role : ShareStoreSheetModel::roles()) titles.emplace_back(role.title);
    // Filled before the handler below is connected, so the picker's initial selection is not
    // written over the model's role. The titles keep the order of roles(), which lets the handler
    // use the selected position as an index.
    rolePicker_.set_model(Gtk::StringList::create(titles));
    rolePicker_.set_size_request(100, -1);
    rolePicker_.set_tooltip_text("Role");
    rolePicker_.property_selected().signal_changed().connect([this] {
        // With nothing selected GTK returns a position far above any real one, and the range check
        // drops it.
        const auto index = rolePicker_.get_selected();
        if (!showingForm_ && index < ShareStoreSheetModel::roles().size()) {
            model_->setNewRole(ShareStoreSheetModel::roles()[index].value);
        }
    });
    inviteButton_.set_name("invite");
    inviteButton_.signal_clicked().connect([this] {
        if (model_->isInviteEnabled()) model_->startInvite();
    });

    signal_close_request().connect(
        [this] {
            // The model is only told that the user is done. Returning true stops GTK from closing
            // the window itself, and the false below puts this handler ahead of the default one.
            model_->done();
            return true;
        },
        false);
    // Connected before startLoad, because the load reports its start through this signal. The
    // direct call to showBody gives the window content before then.
    model_->changed().connect(sigc::mem_fun(*this, &ShareStoreSheet::showBody));
    showBody();
    startLoad();
}

void ShareStoreSheet::startLoad() { model_->startLoad(); }

void ShareStoreSheet::showBody() {
    // The typed address, the chosen role and isInviting are not part of the snapshot. Typing one
    // letter thus gives an equal snapshot and no rebuild, while a load that starts or ends changes
    // isLoading and gives one.
    Shown now{model_->isLoading(), model_->error(), model_->permissions(), model_->currentUserId()};
    if (shown_ && *shown_ == now) {
        // Typing or sending an invitation: only the form's controls change, the field keeps focus.
        showInviteState();
        return;
    }
    shown_ = std::move(now);
    // The form's widgets live across rebuilds; everything else is drawn anew from the model.
    if (auto* form = dynamic_cast<Gtk::Box*>(emailEntry_.get_parent())) {
        // A widget can have only one parent, and the old row is about to be destroyed with the
        // rest of the body. Taking the three members out first lets makeInviteForm append them to
        // a new row. On the first draw they have no parent and this is skipped.
        form->remove(emailEntry_);
        form->remove(rolePicker_);
        form->remove(inviteButton_);
    }
    while (auto* child = body_.get_first_child()) body_.remove(*child);
    // The order matters: loading wins over an error, and an error wins over the list the model may
    // still hold.
    if (model_->isLoading()) body_.append(*makeLoading());
    else if (model_->error()) body_.append(*makeFailure(*model_->error()));
    else body_.append(*makeList());
}

Gtk::Widget* ShareStoreSheet::makeLoading() {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    box->set_valign(Gtk::Align::CENTER);
    box->set_halign(Gtk::Align::CENTER);
    box->set_vexpand(true);
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->start();
    box->append(*spinner);
    box->append(*Gtk::make_managed<Gtk::Label>("Loading..."));
    return box;
}

Gtk::Widget* ShareStoreSheet::makeFailure(const std::string& message) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    box->set_valign(Gtk::Align::CENTER);
    box->set_halign(Gtk::Align::CENTER);
    box->set_vexpand(true);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(systemIcon("exclamationmark.triangle"));
    icon->set_pixel_size(48);
    icon->add_css_class("warning");
    box->append(*icon);
    auto* text = Gtk::make_managed<Gtk::Label>(message);
    text->add_css_class("dim-label");
    text->set_wrap(true);
    text->set_justify(Gtk::Justification::CENTER);
    box->append(*text);
    auto* retry = Gtk::make_managed<Gtk::Button>("Retry");
    retry->set_halign(Gtk::Align::CENTER);
    // The load clears the error and raises isLoading, so the rebuild that follows replaces this
    // view with the spinner.
    retry->signal_clicked().connect(sigc::mem_fun(*this, &ShareStoreSheet::startLoad));
    box->append(*retry);
    return box;
}

Gtk::Widget* ShareStoreSheet::makeList() {
    auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroller->set_vexpand(true);
    scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    auto* sections = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 18);
    sections->set_margin(12);

    auto* people = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    if (model_->permissions().empty()) {
        people->append(*makeText(ShareStoreSheetModel::emptyListText, {"dim-label"}));
    }
    const bool canAdmin = model_->canAdmin();
    for (const StorePermission& permission : model_->permissions()) {
        // The callback owns a copy of the permission, since a reload replaces the model's list,
        // and holds the model weakly, so a row does not keep it alive.
        std::weak_ptr<ShareStoreSheetModel> weakModel = model_;
        auto onRevoke = [weakModel, permission] {
            if (auto model = weakModel.lock()) model->startRevoke(permission);
        };
        people->append(*Gtk::make_managed<PermissionRow>(permission, model_->currentUserId(), canAdmin, onRevoke));
    }
    sections->append(*makeSection("People with access", *people));
    if (canAdmin) sections->append(*makeSection("Invite someone", *makeInviteForm()));
    else sections->append(*makeSection(nullptr, *makeText(ShareStoreSheetModel::notAdminText, {"caption", "dim-label"})));
    scroller->set_child(*sections);
    return scroller;
}

Gtk::Widget* ShareStoreSheet::makeInviteForm() {
    showingForm_ = true;
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    row->set_margin_top(4);
    row->set_margin_bottom(4);
    // After a successful invitation the model's address is empty while the field still holds the
    // old one; this is where the field is cleared. Equal text is left alone, which keeps the
    // cursor in place.
    if (emailEntry_.get_text().raw() != model_->newEmail()) emailEntry_.set_text(model_->newEmail());
    for (std::size_t i = 0; i < ShareStoreSheetModel::roles().size(); ++i) {
        // A role of "write" matches the second entry and selects position 1; a value not in the
        // list leaves the selection as it is.
        if (model_->newRole() == ShareStoreSheetModel::roles()[i].value) rolePicker_.set_selected(static_cast<guint>(i));
    }
    showInviteState();
    row->append(emailEntry_);
    row->append(rolePicker_);
    row->append(inviteButton_);
    showingForm_ = false;
    return row;
}

// Each keystroke comes through here, so the button's child is replaced only when it is the wrong
// one; otherwise the spinner would start over. A button holding the spinner has no label, so once
// inviting ends the comparison with "Invite" fails and set_label puts the text back.
void ShareStoreSheet::showInviteState() {
    const bool inviting = model_->isInviting();
    if (inviting && !dynamic_cast<Gtk::Spinner*>(inviteButton_.get_child())) {
        auto* spinner = Gtk::make_managed<Gtk::Spinner>();
        spinner->start();
        inviteButton_.set_child(*spinner);
    } else if (!inviting && inviteButton_.get_label() != "Invite") {
        inviteButton_.set_label("Invite");
    }
    inviteButton_.set_sensitive(model_->isInviteEnabled());
}

// The row knows no model: its remove button only calls the given callback. The row itself goes
// away with the reload that follows a successful removal.
PermissionRow::PermissionRow(const StorePermission& permission, const std::optional<std::string>& currentUserId,
                             bool canAdmin, std::function<void()> onRevoke)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 8), onRevoke_(std::move(onRevoke)) {
    set_margin_top(4);
    set_margin_bottom(4);
    const bool isYou = ShareStoreSheetModel::isOwnRow(permission, currentUserId);
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    texts->set_hexpand(true);
    auto* firstLine = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
    auto* email = makeText(permission.email, {});
    // The address becomes part of Pango markup, so it is escaped: a bare ampersand or angle
    // bracket would make the markup invalid.
    email->set_markup("<span weight=\"medium\">" + Glib::Markup::escape_text(permission.email) + "</span>");
    firstLine->append(*email);
    if (isYou) firstLine->append(*makeText("(you)", {"dim-label"}));
    texts->append(*firstLine);
    texts->append(*makeText(permission.userId, {"caption", "dim-label"}));
    append(*texts);
    append(*Gtk::make_managed<RoleBadge>(permission.role));
    if (ShareStoreSheetModel::showsRemoveButton(permission, currentUserId, canAdmin)) {
        auto* remove = Gtk::make_managed<Gtk::Button>();
        remove->set_icon_name(systemIcon("xmark.circle.fill"));
        remove->add_css_class("flat");
        remove->add_css_class("dim-label");
        remove->set_name("remove " + permission.userId);
        remove->set_valign(Gtk::Align::CENTER);
        remove->signal_clicked().connect([this] { onRevoke_(); });
        append(*remove);
    }
}

// Title and colour both come from the raw role: "owner" gives Owner in purple, while an unknown
// "guest" gives Guest in gray.
RoleBadge::RoleBadge(const std::string& role) : Gtk::Label(ShareStoreSheetModel::roleTitle(role)) {
    add_css_class("caption");
    add_css_class("role-badge");
    add_css_class(roleColourClass(ShareStoreSheetModel::roleColour(role)));
    set_valign(Gtk::Align::CENTER);
}

}  // namespace folivar
