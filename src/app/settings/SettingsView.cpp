/*
 * Builds the settings page and keeps it in step with SettingsModel. Clicks and menu choices set
 * state on the model, and the model's signals then call the follow methods, which open or close
 * the sheets and the delete alert to match. The edit and share sheets report their closing through
 * a callback that clears the chosen store, so control comes back to the same follow methods. Store
 * rows are thrown away and rebuilt when the stores, item counts or sync statuses change.
 */
#include "app/settings/SettingsView.h"

#include "app/MenuItem.h"
#include "app/SystemIcon.h"
#include "app/auth/AccountSectionView.h"
#include "app/settings/AppStoreView.h"
#include "app/settings/DebugSection.h"
#include "app/settings/EditStoreSheet.h"
#include "app/settings/NewStoreSheet.h"
#include "app/settings/SettingsStyle.h"
#include "app/settings/ShareStoreSheet.h"
#include "app/settings/StoreRowView.h"

#include <adwaita.h>
#include <glibmm/main.h>
#include <gtkmm/button.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/popover.h>
#include <gtkmm/separator.h>

namespace folivar {

// The model is made from the member appState_, because the parameter has been moved from by then.
// This needs appState_ to stay declared before model_ in the class.
SettingsView::SettingsView(std::shared_ptr<AppState> appState)
    : appState_(std::move(appState)), model_(SettingsModel::create(appState_)),
      column_(Gtk::Orientation::VERTICAL, 24), storeRows_(Gtk::Orientation::VERTICAL, 8) {
    installSettingsStyle();
    set_name("settings-page");
    set_hexpand(true);
    set_vexpand(true);
    set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    set_overlay_scrolling(false);
    column_.set_margin(24);
    column_.set_valign(Gtk::Align::START);

    auto* title = Gtk::make_managed<Gtk::Label>("Settings");
    title->add_css_class("title-1");
    title->set_halign(Gtk::Align::START);
    column_.append(*title);
    column_.append(*makeAppsCard());
    column_.append(*makeCard(*makeStoresSection()));
    column_.append(*makeCard(*makeAccountSection()));
    column_.append(*makeCard(*makeDebugSection()));
    set_child(column_);

    // The slots are made with mem_fun on a trackable widget, so they disconnect by themselves when
    // the page is destroyed, even if the shared AppState lives on.
    appState_->storesChanged().connect(sigc::mem_fun(*this, &SettingsView::rebuildStoreRows));
    appState_->storeItemCountsChanged().connect(sigc::mem_fun(*this, &SettingsView::rebuildStoreRows));
    appState_->storeSyncStatusesChanged().connect(sigc::mem_fun(*this, &SettingsView::rebuildStoreRows));
    model_->showNewStoreSheetChanged().connect(sigc::mem_fun(*this, &SettingsView::followNewStoreSheet));
    model_->storeToEditChanged().connect(sigc::mem_fun(*this, &SettingsView::followEditSheet));
    model_->storeToShareChanged().connect(sigc::mem_fun(*this, &SettingsView::followShareSheet));
    model_->showDeleteConfirmationChanged().connect(sigc::mem_fun(*this, &SettingsView::followDeleteAlert));
    signal_map().connect([this] { model_->pageAppeared(); });
    // The signals report only later changes, so the first list is drawn by hand.
    rebuildStoreRows();
}

SettingsView::~SettingsView() {
    // GTK owns an open dialog, so it would outlive the page while its response handler still holds
    // a raw pointer to the page.
    if (deleteAlert_) gtk_window_destroy(GTK_WINDOW(deleteAlert_));
}

Gtk::Widget* SettingsView::makeCard(Gtk::Widget& section) {
    auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
    card->add_css_class("card");
    section.set_margin(12);
    card->append(section);
    return card;
}

Gtk::Widget* SettingsView::makeAppsCard() {
    // The app browser draws its own card.
    return Gtk::make_managed<AppStoreView>(appState_);
}

Gtk::Widget* SettingsView::makeAccountSection() { return Gtk::make_managed<AccountSectionView>(appState_); }

Gtk::Widget* SettingsView::makeDebugSection() { return Gtk::make_managed<DebugSection>(); }

Gtk::Widget* SettingsView::makeStoresSection() {
    auto* section = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
    section->set_name("stores-section");
    auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto* heading = Gtk::make_managed<Gtk::Label>("Stores");
    heading->add_css_class("title-2");
    heading->set_hexpand(true);
    heading->set_halign(Gtk::Align::START);
    header->append(*heading);
    auto* newStore = Gtk::make_managed<Gtk::Button>();
    auto* label = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto* plus = Gtk::make_managed<Gtk::Image>();
    plus->set_from_icon_name(systemIcon("plus"));
    label->append(*plus);
    label->append(*Gtk::make_managed<Gtk::Label>("New Store"));
    newStore->set_child(*label);
    newStore->set_name("New Store");
    newStore->signal_clicked().connect([this] { model_->setShowNewStoreSheet(true); });
    header->append(*newStore);
    section->append(*header);
    section->append(storeRows_);
    return section;
}

// Clears the box, then fills it from a fresh copy of the model's rows, or with a single label when
// there are none. Removing a managed row also destroys it.
void SettingsView::rebuildStoreRows() {
    while (auto* child = storeRows_.get_first_child()) storeRows_.remove(*child);
    const auto rows = model_->rows();
    if (rows.empty()) {
        auto* empty = Gtk::make_managed<Gtk::Label>(SettingsModel::emptyText);
        empty->add_css_class("dim-label");
        empty->set_hexpand(true);
        empty->set_margin_top(40);
        empty->set_margin_bottom(40);
        storeRows_.append(*empty);
        return;
    }
    for (const SettingsModel::StoreRow& row : rows) storeRows_.append(*makeStoreRow(row));
}

Gtk::Widget* SettingsView::makeStoreRow(const SettingsModel::StoreRow& row) {
    auto* view = Gtk::make_managed<StoreRowView>(row.store, row.itemCount, row.syncStatus);
    view->set_name("store " + row.store.id);
    auto click = Gtk::GestureClick::create();
    click->set_button(3);
    // The row reference points into a list local to rebuildStoreRows, while the handler runs much
    // later, so the handler gets its own copy of the store.
    StoreMetadata store = row.store;
    click->signal_pressed().connect([this, view, store](int, double, double) { openStoreMenu(*view, store); });
    view->add_controller(click);
    return view;
}

void SettingsView::openStoreMenu(Gtk::Widget& row, const StoreMetadata& store) {
    // The menu is built at each opening: whether "Sharing" is offered can change in between.
    auto* popover = Gtk::make_managed<Gtk::Popover>();
    popover->set_name("store-menu");
    auto* items = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    for (SettingsModel::MenuItem item : model_->menuItems(store)) {
        Gtk::Button* button = nullptr;
        switch (item) {
        case SettingsModel::MenuItem::editTags:
            button = makeMenuItem("Edit Tags", "tag");
            button->signal_clicked().connect([this, store] { model_->setStoreToEdit(store); });
            break;
        case SettingsModel::MenuItem::sharing:
            button = makeMenuItem("Sharing", "person.2");
            button->signal_clicked().connect([this, store] { model_->setStoreToShare(store); });
            break;
        case SettingsModel::MenuItem::divider:
            items->append(*Gtk::make_managed<Gtk::Separator>());
            // A separator has no click to handle and button is still null, so the shared lines
            // after the switch are skipped.
            continue;
        case SettingsModel::MenuItem::deleteStore:
            button = makeMenuItem("Delete Store", "trash", MenuItemRole::destructive);
            button->signal_clicked().connect([this, store] { model_->requestDelete(store); });
            break;
        }
        // Passing false connects this ahead of the action handler above, which by default runs
        // after. The menu therefore starts closing before the model is told of the choice.
        button->signal_clicked().connect([popover] { popover->popdown(); }, false);
        items->append(*button);
    }
    popover->set_child(*items);
    popover->set_parent(row);
    // A popover attached with set_parent must be detached by hand. It can close while one of its
    // own buttons is still handling a click, so detaching, which destroys the popover and its
    // buttons, waits for the idle loop.
    popover->signal_closed().connect([popover] { Glib::signal_idle().connect_once([popover] { popover->unparent(); }); });
    popover->popup();
}

Gtk::Window* SettingsView::parentWindow() { return dynamic_cast<Gtk::Window*>(get_root()); }

void SettingsView::dismiss(std::unique_ptr<Gtk::Window>& sheet) {
    if (!sheet) return;
    // A sheet often closes from one of its own button handlers: it goes once that has returned.
    auto closing = std::shared_ptr<Gtk::Window>(std::move(sheet));
    // The window leaves the screen now. The member is already empty, so the caller can put a new
    // sheet there at once.
    closing->hide();
    // The empty callback matters for what it captures: once it has run, the last reference is
    // dropped and the window is destroyed. The pointer is shared rather than unique because a sigc
    // slot must be copyable.
    Glib::signal_idle().connect_once([closing] {});
}

void SettingsView::followNewStoreSheet() {
    if (!model_->showNewStoreSheet()) {
        dismiss(newStoreSheet_);
        return;
    }
    if (newStoreSheet_) return;
    // The callback is handed to the sheet's own model, so it holds this model weakly: it neither
    // prolongs its life nor touches it once it is gone.
    std::weak_ptr<SettingsModel> weakModel = model_;
    auto setPresented = [weakModel](bool presented) {
        if (auto model = weakModel.lock()) model->setShowNewStoreSheet(presented);
    };
    newStoreSheet_ = std::make_unique<NewStoreSheet>(parentWindow(), NewStoreSheetModel::create(appState_, setPresented));
    newStoreSheet_->present();
}

// The current sheet is closed first in either case, so a change from store A straight to store B
// hides A's sheet and opens one for B. With no store chosen, the closing is all that happens.
void SettingsView::followEditSheet() {
    dismiss(editSheet_);
    if (!model_->storeToEdit()) return;
    std::weak_ptr<SettingsModel> weakModel = model_;
    // Setting the derived flag to true does nothing; to false clears the chosen store.
    auto setPresented = [weakModel](bool presented) {
        if (auto model = weakModel.lock(); model && !presented) model->setStoreToEdit(std::nullopt);
    };
    editSheet_ = std::make_unique<EditStoreSheet>(
        parentWindow(), EditStoreSheetModel::create(appState_, *model_->storeToEdit(), setPresented));
    editSheet_->present();
}

// Same order as followEditSheet. The new sheet's model takes its store by value, so clearing
// storeToShare later leaves that copy intact.
void SettingsView::followShareSheet() {
    dismiss(shareSheet_);
    if (!model_->storeToShare()) return;
    std::weak_ptr<SettingsModel> weakModel = model_;
    auto setPresented = [weakModel](bool presented) {
        if (auto model = weakModel.lock(); model && !presented) model->setStoreToShare(std::nullopt);
    };
    shareSheet_ = std::make_unique<ShareStoreSheet>(
        parentWindow(), ShareStoreSheetModel::create(appState_, *model_->storeToShare(), setPresented));
    shareSheet_->present();
}

// A false flag destroys an open alert and forgets it; a repeated true leaves the open one alone.
void SettingsView::followDeleteAlert() {
    if (!model_->showDeleteConfirmation()) {
        if (deleteAlert_) gtk_window_destroy(GTK_WINDOW(deleteAlert_));
        deleteAlert_ = nullptr;
        return;
    }
    if (deleteAlert_) return;
    Gtk::Window* parent = parentWindow();
    const auto message = model_->deleteAlertMessage();
    GtkWidget* alert = adw_message_dialog_new(parent ? parent->gobj() : nullptr, SettingsModel::deleteAlertTitle,
                                              message ? message->c_str() : nullptr);
    adw_message_dialog_add_responses(ADW_MESSAGE_DIALOG(alert), "cancel", "Cancel", "delete", "Delete", nullptr);
    adw_message_dialog_set_response_appearance(ADW_MESSAGE_DIALOG(alert), "delete", ADW_RESPONSE_DESTRUCTIVE);
    // Closing without a button, with Escape for one, counts as cancel, so the model hears of that
    // too.
    adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(alert), "cancel");
    // The plus turns the captureless lambda into a plain function pointer, as the C signal needs;
    // the page travels as the user data.
    auto onResponse = +[](AdwMessageDialog* dialog, const char* response, gpointer self) {
        auto* page = static_cast<SettingsView*>(self);
        // The dialog closes itself after its response.
        if (page->deleteAlert_ == dialog) page->deleteAlert_ = nullptr;
        // The pointer is cleared before this because the model may now lower its flag, and
        // followDeleteAlert would otherwise destroy a dialog that is already closing.
        if (std::string(response) == "delete") page->model_->confirmDelete();
        else page->model_->cancelDelete();
    };
    g_signal_connect(alert, "response", G_CALLBACK(onResponse), this);
    deleteAlert_ = alert;
    gtk_window_present(GTK_WINDOW(alert));
}

}  // namespace folivar
