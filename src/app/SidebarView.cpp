/*
 * Builds the sidebar's widgets once and then keeps them in step with AppState and SidebarModel
 * through signals. Clicks go to the model, the model changes AppState, and the resulting signals
 * come back to the refresh methods, which read the current state again instead of receiving it.
 * The list rows and `rowIds_` run in parallel, index for index, and `showingSelection_` marks
 * changes the code makes to the list so that they are not taken for clicks.
 */
#include "app/SidebarView.h"

#include "app/MenuItem.h"
#include "app/SystemIcon.h"
#include "app/auth/LoginBannerView.h"

#include <adwaita.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/overlay.h>
#include <gtkmm/popover.h>
#include <gtkmm/separator.h>

namespace folivar {

namespace {

Gtk::Image* makeIcon(const char* systemImage) {
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(systemIcon(systemImage));
    return icon;
}

// The widgets are managed, so the container they are appended to owns them. A view whose app is
// not installed gets a single line with its own name.
Gtk::Widget* makeViewRow(const SidebarModel::Row& row) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    box->set_margin_top(2);
    box->set_margin_bottom(2);
    auto* icon = makeIcon("square.grid.2x2");
    icon->add_css_class("accent");
    box->append(*icon);
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    auto* name = Gtk::make_managed<Gtk::Label>(row.view.name);
    name->set_halign(Gtk::Align::START);
    name->add_css_class("heading");
    texts->append(*name);
    if (row.app) {
        auto* appName = Gtk::make_managed<Gtk::Label>(row.app->name);
        appName->set_halign(Gtk::Align::START);
        appName->add_css_class("caption");
        appName->add_css_class("dim-label");
        texts->append(*appName);
    }
    box->append(*texts);
    return box;
}

// The red dot on the gear, the update count badge and the tint of the open Settings row.
constexpr const char* sidebarStyle = R"(
.update-dot { background-color: @destructive_bg_color; border-radius: 4px; min-width: 8px; min-height: 8px; }
.update-badge { background-color: @destructive_bg_color; color: white; font-size: smaller; font-weight: 500;
                padding: 2px 6px; border-radius: 10px; }
.selected-settings { background-color: alpha(@accent_bg_color, 0.2); border-radius: 6px; }
)";

// The provider applies to the whole display, so one installation serves any sidebar built later;
// the static flag keeps a second one from stacking the same rules again.
void installSidebarStyle() {
    static bool installed = false;
    if (installed) return;
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data(sidebarStyle);
    Gtk::StyleContext::add_provider_for_display(Gdk::Display::get_default(), provider,
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    installed = true;
}

}  // namespace

SidebarView::SidebarView(std::shared_ptr<AppState> appState)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0), appState_(appState), model_(appState),
      bannerSlot_(Gtk::Orientation::VERTICAL) {
    set_size_request(200, -1);
    installSidebarStyle();

    auto* toolbar = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL);
    auto* heading = Gtk::make_managed<Gtk::Label>("Views");
    heading->add_css_class("heading");
    heading->set_hexpand(true);
    heading->set_halign(Gtk::Align::START);
    heading->set_margin_start(12);
    toolbar->append(*heading);
    auto* plus = Gtk::make_managed<Gtk::Button>();
    plus->set_icon_name(systemIcon("plus"));
    plus->set_tooltip_text("Create new view");
    plus->add_css_class("flat");
    plus->signal_clicked().connect([this] { model_.setShowingNewViewSheet(true); });
    toolbar->append(*plus);
    append(*toolbar);

    list_.set_name("view-list");
    list_.add_css_class("navigation-sidebar");
    list_.set_vexpand(true);
    list_.signal_row_selected().connect([this](Gtk::ListBoxRow* row) {
        // GTK reports a null row when the selection is cleared, and the flag is set while
        // rebuildRows() or showSelection() changes the list. Passing either on would write a
        // selection back to AppState that the user never made.
        if (showingSelection_ || !row) return;
        model_.selectView(rowIds_.at(static_cast<std::size_t>(row->get_index())));
    });
    append(list_);

    bannerSlot_.set_margin_start(8);
    bannerSlot_.set_margin_end(8);
    bannerSlot_.set_margin_top(8);
    append(bannerSlot_);
    append(*Gtk::make_managed<Gtk::Separator>());

    auto* label = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto* gear = Gtk::make_managed<Gtk::Overlay>();
    gear->set_child(*makeIcon("gear"));
    gearDot_.set_size_request(8, 8);
    gearDot_.set_halign(Gtk::Align::END);
    gearDot_.set_valign(Gtk::Align::START);
    gearDot_.set_name("update-dot");
    gearDot_.add_css_class("update-dot");
    gear->add_overlay(gearDot_);
    label->append(*gear);
    label->append(*Gtk::make_managed<Gtk::Label>("Settings"));
    auto* spacer = Gtk::make_managed<Gtk::Box>();
    spacer->set_hexpand(true);
    label->append(*spacer);
    badge_.add_css_class("update-badge");
    label->append(badge_);
    settingsRow_.set_child(*label);
    settingsRow_.set_name("settings-row");
    settingsRow_.add_css_class("flat");
    settingsRow_.set_margin_start(8);
    settingsRow_.set_margin_end(8);
    settingsRow_.set_margin_top(8);
    settingsRow_.set_margin_bottom(8);
    settingsRow_.signal_clicked().connect([this] { model_.openSettings(); });
    append(settingsRow_);

    // AppState is shared and can outlive this widget. Slots made with mem_fun on a trackable
    // object disconnect themselves when it is destroyed, so the destructor has nothing to undo
    // here.
    appState_->viewsChanged().connect(sigc::mem_fun(*this, &SidebarView::rebuildRows));
    appState_->appsChanged().connect(sigc::mem_fun(*this, &SidebarView::rebuildRows));
    appState_->selectedViewIdChanged().connect(sigc::mem_fun(*this, &SidebarView::showSelection));
    appState_->currentUserChanged().connect(sigc::mem_fun(*this, &SidebarView::refreshBanner));
    appState_->availableUpdatesChanged().connect(sigc::mem_fun(*this, &SidebarView::refreshSettingsRow));
    appState_->showSettingsChanged().connect(sigc::mem_fun(*this, &SidebarView::refreshSettingsRow));
    model_.viewToDeleteChanged().connect(sigc::mem_fun(*this, &SidebarView::presentDeleteAlert));
    model_.showingNewViewSheetChanged().connect(sigc::mem_fun(*this, &SidebarView::followNewViewSheet));
    // Signals report only later changes, so the first state is drawn by hand.
    rebuildRows();
    refreshBanner();
    refreshSettingsRow();
}

SidebarView::~SidebarView() {
    // The alert's response handler holds a raw pointer to this view, so an alert still open must
    // go with it.
    if (deleteAlert_) gtk_window_destroy(GTK_WINDOW(deleteAlert_));
}

void SidebarView::rebuildRows() {
    // Removing the selected row makes the list report a lost selection; the flag keeps the handler
    // quiet until the rows and `rowIds_` match again. showSelection() then restores the highlight
    // from AppState.
    showingSelection_ = true;
    while (auto* row = list_.get_row_at_index(0)) list_.remove(*row);
    rowIds_.clear();
    for (const SidebarModel::Row& row : model_.rows()) {
        auto* content = makeViewRow(row);
        list_.append(*content);
        rowIds_.push_back(row.view.id);
        // The list wraps the plain box in a row of its own, which is fetched back by position:
        // after the third id is pushed, the size is 3 and the new row has index 2.
        auto* listRow = list_.get_row_at_index(static_cast<int>(rowIds_.size() - 1));
        // The context menu: one destructive entry that asks for confirmation.
        auto* popover = Gtk::make_managed<Gtk::Popover>();
        auto* deleteButton = makeMenuItem("Delete View", "trash", MenuItemRole::destructive);
        // The handler outlives this loop and the temporary vector that `row` refers into, so it
        // needs its own copy.
        ViewConfiguration view = row.view;
        deleteButton->signal_clicked().connect([this, popover, view] {
            // The menu closes first because requestDelete() emits at once and presents the alert
            // before it returns.
            popover->popdown();
            model_.requestDelete(view);
        });
        popover->set_child(*deleteButton);
        // A popover attached with set_parent() is not among the children the row manages, so the
        // destroy handler below has to unparent it.
        popover->set_parent(*listRow);
        auto click = Gtk::GestureClick::create();
        // 3 is GDK's number for the secondary mouse button; the primary one still selects the row.
        click->set_button(3);
        click->signal_pressed().connect([popover](int, double, double) { popover->popup(); });
        listRow->add_controller(click);
        listRow->signal_destroy().connect([popover] { popover->unparent(); });
    }
    showingSelection_ = false;
    showSelection();
}

// Highlights the row of the selected id. With ids "a" and "b" and "b" selected, row 1 is chosen;
// with no selection the loop does not run, and an id missing from the list leaves `row` null, so
// both cases clear the highlight.
void SidebarView::showSelection() {
    showingSelection_ = true;
    const auto& selected = appState_->selectedViewId();
    Gtk::ListBoxRow* row = nullptr;
    for (std::size_t i = 0; selected && i < rowIds_.size(); ++i) {
        if (rowIds_[i] == *selected) row = list_.get_row_at_index(static_cast<int>(i));
    }
    if (row) list_.select_row(*row);
    else list_.unselect_all();
    showingSelection_ = false;
}

// Replaces the banner with a new one instead of updating it. The slot is hidden when the user is
// signed in, so its margins take up no room.
void SidebarView::refreshBanner() {
    while (auto* child = bannerSlot_.get_first_child()) bannerSlot_.remove(*child);
    if (model_.showsLoginBanner()) bannerSlot_.append(*makeLoginBanner());
    bannerSlot_.set_visible(model_.showsLoginBanner());
}

Gtk::Widget* SidebarView::makeLoginBanner() {
    return Gtk::make_managed<LoginBannerView>(appState_);
}

void SidebarView::refreshSettingsRow() {
    // One optional decides both marks: three updates show the badge "3" and the dot on the gear,
    // while no updates hide both.
    auto badge = model_.updateBadge();
    badge_.set_text(badge.value_or(""));
    badge_.set_visible(badge.has_value());
    gearDot_.set_visible(badge.has_value());
    if (appState_->showSettings()) settingsRow_.add_css_class("selected-settings");
    else settingsRow_.remove_css_class("selected-settings");
}

// Runs on each change of the view to delete. An alert already open is destroyed first, so a second
// request replaces it, and a cleared view only closes it.
void SidebarView::presentDeleteAlert() {
    if (deleteAlert_) {
        gtk_window_destroy(GTK_WINDOW(deleteAlert_));
        deleteAlert_ = nullptr;
    }
    if (!model_.viewToDelete()) return;
    // The root is null while the sidebar is in no window; the alert then opens without a parent.
    auto* parent = dynamic_cast<Gtk::Window*>(get_root());
    GtkWidget* alert = adw_message_dialog_new(parent ? parent->gobj() : nullptr, SidebarModel::deleteAlertTitle,
                                              model_.deleteAlertMessage().c_str());
    // The responses are pairs of id and label, and the list must end with a null pointer.
    adw_message_dialog_add_responses(ADW_MESSAGE_DIALOG(alert), "cancel", "Cancel", "delete", "Delete", nullptr);
    adw_message_dialog_set_response_appearance(ADW_MESSAGE_DIALOG(alert), "delete", ADW_RESPONSE_DESTRUCTIVE);
    // Closing the alert with Escape counts as "cancel", so the model still drops its pending view.
    adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(alert), "cancel");
    // The unary plus turns the captureless lambda into the plain function pointer that G_CALLBACK
    // can cast; the view arrives as user data instead of a capture.
    auto onResponse = +[](AdwMessageDialog* dialog, const char* response, gpointer self) {
        auto* sidebar = static_cast<SidebarView*>(self);
        // Forgotten before the model is told: confirmDelete() and cancelDelete() both emit
        // viewToDeleteChanged, which re-enters presentDeleteAlert(), and that would destroy the
        // dialog in the middle of its own response.
        if (sidebar->deleteAlert_ == dialog) sidebar->deleteAlert_ = nullptr;
        if (std::string(response) == "delete") sidebar->model_.confirmDelete();
        else sidebar->model_.cancelDelete();
    };
    g_signal_connect(alert, "response", G_CALLBACK(onResponse), this);
    deleteAlert_ = alert;
    gtk_window_present(GTK_WINDOW(alert));
}

void SidebarView::followNewViewSheet() {
    // Passes the flag's present value, the pointer that owns the sheet and a setter for the flag,
    // so the sheet's state is worked out in one place for each screen that offers it.
    NewViewSheet::follow(newViewSheet_, model_.showingNewViewSheet(), appState_, *this,
                         sigc::mem_fun(model_, &SidebarModel::setShowingNewViewSheet));
}

}  // namespace folivar
