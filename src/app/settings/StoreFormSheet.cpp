/*
 * Builds the sheet's window in the constructor and ties its widgets to the form that the subclass
 * returns from form(). Data runs both ways: the widgets' signals write what the user types into
 * the form, and showFields() copies the form back into the widgets, with showingFields_ set so
 * that its own writes are not taken for typing. The button, Return, Escape and the window's close
 * request end in the subclass's runAction() or cancel(). A subclass calls showFields() once its
 * form exists, because the constructor leaves the widgets unfilled.
 */
#include "app/settings/StoreFormSheet.h"

#include <gtkmm/box.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/separator.h>

namespace folivar {

namespace {

// The "#" is optional in the field: StoreForm::tagsFromText() drops one, so "#work" and "work"
// give the same tag.
constexpr const char* tagsHint =
    "Comma-separated tags for organizing stores. Used in view store selection (e.g., #work).";

// Returns the group so that a caller can append below the field, as the tags group does with its
// hint. The group and its label are managed by their parent, while the field stays a member of the
// sheet.
Gtk::Box* makeGroup(const char* title, Gtk::Widget& field) {
    auto* group = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    auto* label = Gtk::make_managed<Gtk::Label>(title);
    label->set_halign(Gtk::Align::START);
    label->add_css_class("heading");
    group->append(*label);
    group->append(field);
    return group;
}

}  // namespace

// form(), isActionEnabled(), runAction() and cancel() are pure virtual and must not be called
// while this constructor runs. The handlers below call them only when an event arrives, by which
// time the subclass exists.
StoreFormSheet::StoreFormSheet(Gtk::Window* parent, const Texts& texts) : offlineOnly_("Offline only") {
    set_title(texts.title);
    set_modal(true);
    if (parent) set_transient_for(*parent);
    set_default_size(400, texts.height);
    set_resizable(false);

    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    header->set_margin(12);
    auto* title = Gtk::make_managed<Gtk::Label>(texts.title);
    title->add_css_class("heading");
    title->set_hexpand(true);
    title->set_halign(Gtk::Align::START);
    header->append(*title);
    auto* cancelButton = Gtk::make_managed<Gtk::Button>("Cancel");
    cancelButton->signal_clicked().connect([this] { cancel(); });
    header->append(*cancelButton);
    column->append(*header);
    column->append(*Gtk::make_managed<Gtk::Separator>());

    auto* fields = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
    fields->set_margin(12);
    fields->set_vexpand(true);
    nameEntry_.set_name("name-field");
    nameEntry_.set_placeholder_text(texts.namePlaceholder);
    nameEntry_.set_activates_default(true);
    nameEntry_.signal_changed().connect([this] {
        // set_text() in showFields() emits this signal too; without the guard it would write back
        // into the form being shown.
        if (showingFields_) return;
        form().name = nameEntry_.get_text();
        // A name edit can change whether the action is allowed. The tags and offline-only handlers
        // don't refresh the button, so a rule in isActionEnabled() that used those fields would
        // need this call there as well.
        showState();
    });
    fields->append(*makeGroup("Name", nameEntry_));
    tagsEntry_.set_name("tags-field");
    tagsEntry_.set_placeholder_text("work, personal, projects");
    tagsEntry_.set_activates_default(true);
    tagsEntry_.signal_changed().connect([this] {
        if (!showingFields_) form().tagsText = tagsEntry_.get_text();
    });
    auto* tagsGroup = makeGroup("Tags", tagsEntry_);
    auto* hint = Gtk::make_managed<Gtk::Label>(tagsHint);
    hint->set_halign(Gtk::Align::START);
    hint->set_xalign(0);
    hint->set_wrap(true);
    hint->add_css_class("caption");
    hint->add_css_class("dim-label");
    tagsGroup->append(*hint);
    fields->append(*tagsGroup);
    offlineOnly_.set_tooltip_text("Data in offline-only stores is never synced to other devices");
    offlineOnly_.signal_toggled().connect([this] {
        if (!showingFields_) form().isOfflineOnly = offlineOnly_.get_active();
    });
    fields->append(offlineOnly_);
    errorCaption_.set_name("form-error");
    errorCaption_.set_halign(Gtk::Align::START);
    errorCaption_.set_xalign(0);
    errorCaption_.set_wrap(true);
    errorCaption_.add_css_class("caption");
    errorCaption_.add_css_class("form-error");
    fields->append(errorCaption_);
    column->append(*fields);
    column->append(*Gtk::make_managed<Gtk::Separator>());

    auto* footer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    footer->set_margin(12);
    actionButton_.set_label(texts.actionLabel);
    actionButton_.add_css_class("suggested-action");
    actionButton_.set_hexpand(true);
    actionButton_.set_halign(Gtk::Align::END);
    actionButton_.signal_clicked().connect([this] {
        // The button's sensitivity dates from the last showState(), so the rule is asked again at
        // the moment of the click.
        if (isActionEnabled()) runAction();
    });
    footer->append(actionButton_);
    column->append(*footer);
    set_child(*column);
    // Both entries activate the default widget, so Return in either goes through the button's
    // clicked handler and its check.
    set_default_widget(actionButton_);

    auto keys = Gtk::EventControllerKey::create();
    keys->signal_key_pressed().connect(
        [this](guint keyval, guint, Gdk::ModifierType) {
            // Returning false passes other keys on; true ends the handling of Escape here.
            if (keyval != GDK_KEY_Escape) return false;
            cancel();
            return true;
        },
        false);
    add_controller(keys);
    // Closing the window by the window manager dismisses the sheet like "Cancel".
    signal_close_request().connect(
        [this] {
            cancel();
            // True keeps GTK from closing the window itself, which leaves the dismissal to
            // cancel().
            return true;
        },
        false);
}

// The flag covers all three setters, since each can emit a change signal. The name handler skips
// its refresh meanwhile, so showState() has to follow at the end.
void StoreFormSheet::showFields() {
    showingFields_ = true;
    nameEntry_.set_text(form().name);
    tagsEntry_.set_text(form().tagsText);
    offlineOnly_.set_active(form().isOfflineOnly);
    showingFields_ = false;
    showState();
}

void StoreFormSheet::showState() {
    const auto& message = form().errorMessage;
    errorCaption_.set_text(message.value_or(""));
    // Without a message the caption is hidden and takes no room in the column.
    errorCaption_.set_visible(message.has_value());
    actionButton_.set_sensitive(isActionEnabled());
}

}  // namespace folivar
