/*
 * Builds the new-view form and keeps its widgets and the form model in step. User edits go from a
 * widget's change signal to a model setter; the model then emits its change signal, and refresh()
 * brings the pickers and the Create button back in line. The refreshing_ flag breaks that loop,
 * because setting a picker from code fires the same signal as a user's choice. Closing also runs
 * through the model: it tells the presenter, which calls follow() to take the sheet down.
 */
#include "app/NewViewSheet.h"

#include <gdk/gdkkeysyms.h>
#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>
#include <gtkmm/shortcutcontroller.h>
#include <gtkmm/stringlist.h>

namespace folivar {

namespace {

constexpr int sheetWidth = 400;
constexpr int sheetHeight = 450;
constexpr int padding = 12;
constexpr int cardPadding = 8;

void setPadding(Gtk::Widget& widget) {
    widget.set_margin_start(padding);
    widget.set_margin_end(padding);
    widget.set_margin_top(padding);
    widget.set_margin_bottom(padding);
}

// The label is managed, so the container it is appended to owns it. Callers may adjust the
// returned reference before appending it, as the picker row does when it turns wrapping off.
Gtk::Label& makeLabel(const std::string& text, std::initializer_list<const char*> cssClasses) {
    auto* label = Gtk::make_managed<Gtk::Label>(text);
    label->set_halign(Gtk::Align::START);
    label->set_wrap(true);
    label->set_xalign(0);
    for (const char* cssClass : cssClasses) label->add_css_class(cssClass);
    return *label;
}

// One section of the form: an optional header above a card holding `content`.
Gtk::Box& makeSection(const std::string& header, std::initializer_list<Gtk::Widget*> content) {
    // `content` must hold at least one widget, because the first and last child of the card are
    // dereferenced below.
    auto* section = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    if (!header.empty()) section->append(makeLabel(header, {"heading"}));
    auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    card->add_css_class("card");
    for (Gtk::Widget* widget : content) {
        widget->set_margin_start(cardPadding);
        widget->set_margin_end(cardPadding);
        card->append(*widget);
    }
    // The side margins go on each widget, but the outer vertical ones only on the two ends;
    // between neighbours the box spacing of 6 applies. A single widget is both first and last and
    // gets both margins.
    card->get_first_child()->set_margin_top(cardPadding);
    card->get_last_child()->set_margin_bottom(cardPadding);
    section->append(*card);
    return *section;
}

// A picker row: its title beside the drop-down, as a form shows a titled menu.
Gtk::Box& makePickerRow(const std::string& title, Gtk::DropDown& picker) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    auto& label = makeLabel(title, {});
    label.set_wrap(false);
    label.set_hexpand(true);
    row->append(label);
    row->append(picker);
    return *row;
}

// The `none` entry takes row 0, so item i of the names sits at row i + 1. The picker handlers and
// the refresh methods all rely on this offset.
Glib::RefPtr<Gtk::StringList> makeChoices(const char* none, const std::vector<std::string>& names) {
    std::vector<Glib::ustring> entries{none};
    entries.insert(entries.end(), names.begin(), names.end());
    return Gtk::StringList::create(entries);
}

}  // namespace

// appState_ is declared before model_, so it takes its copy before the parameter is moved into the
// model.
NewViewSheet::NewViewSheet(std::shared_ptr<AppState> appState, sigc::slot<void(bool)> isPresented)
    : appState_(appState), model_(NewViewSheetModel::create(std::move(appState), std::move(isPresented))),
      noMatchingStores_(NewViewSheetModel::noMatchingStores), create_("Create") {
    set_name("new-view-sheet");
    set_modal(true);
    set_resizable(false);
    set_default_size(sheetWidth, sheetHeight);
    set_decorated(false);

    auto* layout = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    layout->set_size_request(sheetWidth, sheetHeight);
    layout->append(makeHeader());
    layout->append(*Gtk::make_managed<Gtk::Separator>());
    layout->append(makeForm());
    layout->append(*Gtk::make_managed<Gtk::Separator>());
    layout->append(makeFooter());
    set_child(*layout);
    // Enter in either text entry activates this button, since both entries are set to activate the
    // default widget. GTK skips the activation while the button is insensitive, so an incomplete
    // form is not submitted this way.
    set_default_widget(create_);

    auto escape = Gtk::ShortcutController::create();
    escape->add_shortcut(Gtk::Shortcut::create(Gtk::KeyvalTrigger::create(GDK_KEY_Escape),
                                               Gtk::CallbackAction::create([this](Gtk::Widget&, const Glib::VariantBase&) {
                                                   model_->cancel();
                                                   return true;
                                               })));
    add_controller(escape);
    // Closing by the window manager is a dismissal like "Cancel"; the presenter closes the sheet.
    signal_close_request().connect(
        [this] {
            // Runs before the default handler, and returning true stops GTK from closing the
            // window itself. The sheet therefore goes away only through the presenter's flag, and
            // the flag cannot stay true for a closed sheet.
            model_->cancel();
            return true;
        },
        false);

    // Fills the app picker before the model preselects an app, so that the row to select already
    // exists.
    fillApps();
    // The model can outlive the sheet through its running tasks, and the app state is shared.
    // Connecting with mem_fun on a widget, which is sigc::trackable, drops both connections when
    // the sheet is destroyed.
    model_->changed().connect(sigc::mem_fun(*this, &NewViewSheet::refresh));
    appState_->appsChanged().connect(sigc::mem_fun(*this, &NewViewSheet::fillApps));
    model_->appear();
    // Needed even after appear(), which emits no change of its own when there is no app to
    // preselect.
    refresh();
}

Gtk::Widget& NewViewSheet::makeHeader() {
    auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    setPadding(*header);
    auto& title = makeLabel(NewViewSheetModel::title, {"heading"});
    title.set_hexpand(true);
    header->append(title);
    auto* cancel = Gtk::make_managed<Gtk::Button>("Cancel");
    cancel->signal_clicked().connect([this] { model_->cancel(); });
    header->append(*cancel);
    return *header;
}

Gtk::Widget& NewViewSheet::makeForm() {
    auto* form = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    setPadding(*form);

    name_.set_name("Name");
    name_.set_placeholder_text("Name");
    name_.set_activates_default(true);
    // Text flows one way only: refresh() never writes to the entries, so the cursor is not
    // disturbed while the user types.
    name_.signal_changed().connect([this] {
        if (!refreshing_) model_->setName(name_.get_text());
    });
    form->append(makeSection("", {&name_}));

    appPicker_.set_name("app-picker");
    appPicker_.property_selected().signal_changed().connect([this] {
        if (refreshing_) return;
        const auto index = appPicker_.get_selected();
        const auto& apps = model_->apps();
        // Row 0 means no app. With two apps, row 2 gives apps[1]; GTK's "nothing selected"
        // position is a huge number, fails the upper bound and also ends as no app.
        model_->setSelectedAppId(index >= 1 && index <= apps.size() ? std::optional(apps[index - 1].id)
                                                                    : std::nullopt);
    });
    form->append(makeSection("App", {&makePickerRow("App", appPicker_)}));

    storeSelection_.set_name("Store selection");
    storeSelection_.set_placeholder_text("Store selection");
    storeSelection_.set_activates_default(true);
    // Set before the handler is connected, so showing the model's initial expression does not
    // count as an edit and starts no recomputation.
    storeSelection_.set_text(model_->storeSelection());
    storeSelection_.signal_changed().connect([this] {
        if (!refreshing_) model_->setStoreSelection(storeSelection_.get_text());
    });
    form->append(makeSection("Read from Stores", {&storeSelection_,
                                                  &makeLabel(NewViewSheetModel::selectionHelp, {"caption", "dim-label"})}));

    writeStorePicker_.set_name("write-store-picker");
    writeStorePicker_.property_selected().signal_changed().connect([this] {
        if (refreshing_) return;
        const auto index = writeStorePicker_.get_selected();
        // Looks the row up in shownStoreIds_, the list the picker was last filled from, so the
        // index matches the rows on screen.
        model_->setWriteStoreId(index >= 1 && index <= shownStoreIds_.size() ? std::optional(shownStoreIds_[index - 1])
                                                                             : std::nullopt);
    });
    noMatchingStores_.set_halign(Gtk::Align::START);
    noMatchingStores_.add_css_class("dim-label");
    form->append(makeSection("Write to Store", {&noMatchingStores_, &makePickerRow("Write store", writeStorePicker_),
                                                &makeLabel(NewViewSheetModel::writeStoreHelp, {"caption", "dim-label"})}));
    // The sheet keeps its fixed size; the form scrolls when it needs more height.
    auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
    // No horizontal scrolling makes the form keep to the sheet's width, so the long help texts
    // wrap.
    scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scroller->set_vexpand(true);
    scroller->set_child(*form);
    return *scroller;
}

Gtk::Widget& NewViewSheet::makeFooter() {
    auto* footer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    setPadding(*footer);
    // Expanding claims the free width of the footer, and the end alignment then places the button
    // at its far side in its natural size.
    create_.set_hexpand(true);
    create_.set_halign(Gtk::Align::END);
    create_.add_css_class("suggested-action");
    create_.signal_clicked().connect([this] { model_->createView(); });
    footer->append(create_);
    return *footer;
}

void NewViewSheet::fillApps() {
    std::vector<std::string> names;
    for (const AppManifest& app : model_->apps()) names.push_back(app.name);
    // Replacing the list resets the picker's selection. Unguarded, that signal would overwrite the
    // chosen app in the model; guarded, the model keeps it and refresh() selects its row again.
    refreshing_ = true;
    appPicker_.set_model(makeChoices(NewViewSheetModel::noAppChoice, names));
    refreshing_ = false;
    refresh();
}

// Reads everything from the model and may run at any time after construction of the form,
// including from inside a picker's own handler: selecting the row that is already selected changes
// nothing.
void NewViewSheet::refresh() {
    refreshing_ = true;
    const auto& apps = model_->apps();
    // Stays 0, the "Select an app" row, unless the chosen id is found; a match at apps[0] gives
    // row 1.
    guint appIndex = 0;
    for (std::size_t i = 0; model_->selectedAppId() && i < apps.size(); ++i) {
        if (apps[i].id == *model_->selectedAppId()) appIndex = static_cast<guint>(i + 1);
    }
    appPicker_.set_selected(appIndex);
    refreshWriteStores();
    create_.set_sensitive(model_->createEnabled());
    refreshing_ = false;
}

// Called from refresh() with refreshing_ already set, which keeps the list replacement and the
// selection below from writing back to the model.
void NewViewSheet::refreshWriteStores() {
    std::vector<std::string> ids;
    std::vector<std::string> names;
    for (const StoreMetadata& store : model_->availableStores()) {
        ids.push_back(store.id);
        names.push_back(store.name);
    }
    // A new list only when the candidates change, so an open menu is not rebuilt under the user.
    if (ids != shownStoreIds_ || !writeStorePicker_.get_model()) {
        shownStoreIds_ = ids;
        writeStorePicker_.set_model(makeChoices(NewViewSheetModel::noStoreChoice, names));
    }
    guint storeIndex = 0;
    for (std::size_t i = 0; model_->writeStoreId() && i < ids.size(); ++i) {
        if (ids[i] == *model_->writeStoreId()) storeIndex = static_cast<guint>(i + 1);
    }
    writeStorePicker_.set_selected(storeIndex);
    const bool noCandidates = ids.empty();
    noMatchingStores_.set_visible(noCandidates);
    // The parent is the row built by makePickerRow, so the title disappears together with the
    // picker and the "no match" text takes their place.
    writeStorePicker_.get_parent()->set_visible(!noCandidates);
}

void NewViewSheet::follow(std::unique_ptr<NewViewSheet>& sheet, bool presented, std::shared_ptr<AppState> appState,
                          Gtk::Widget& presenter, sigc::slot<void(bool)> isPresented) {
    // Calls that find the sheet already in the wanted state do nothing, so the presenter may call
    // this on every change.
    if (presented && !sheet) {
        sheet = std::make_unique<NewViewSheet>(std::move(appState), std::move(isPresented));
        if (auto* window = dynamic_cast<Gtk::Window*>(presenter.get_root())) sheet->set_transient_for(*window);
        sheet->present();
    } else if (!presented && sheet) {
        // Closing may come from one of the sheet's own buttons; it goes once that handler returns.
        std::shared_ptr<NewViewSheet> closing(std::move(sheet));
        // The move has already emptied the presenter's pointer, so a new sheet can be presented at
        // once while the old one is only hidden. The idle callback below holds the last reference
        // and destroys it when it is released.
        closing->hide();
        Glib::signal_idle().connect_once([closing] {});
    }
}

}  // namespace folivar
