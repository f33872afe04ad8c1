/*
 * Builds the card's widgets once, then mirrors the model into them. User input goes to the model,
 * whose changed signal leads back to a full refresh that reads the state again; handlers do not
 * edit the card's widgets themselves. The loading, error and list states all exist from the start
 * and are switched by visibility, while app rows are matched to the new models by key. Icons take
 * a shorter path, from the loader's signal straight to the rows. The uninstall alert also follows
 * the model: it opens and closes with the model's confirmation flag.
 */
#include "app/settings/AppStoreView.h"

#include "app/SystemIcon.h"
#include "app/settings/AppRowParts.h"

#include <adwaita.h>
#include <giomm/file.h>
#include <gtkmm/dialog.h>
#include <gtkmm/filefilter.h>
#include <gtkmm/image.h>
#include <gtkmm/spinner.h>
#include <gtkmm/window.h>

namespace folivar {

namespace {

// Appends the heading as the section's first child, which reconcileRows uses as the anchor that
// the rows follow.
Gtk::Box* makeSectionHeading(Gtk::Box& section, const char* heading) {
    section.set_orientation(Gtk::Orientation::VERTICAL);
    section.set_spacing(8);
    section.append(*appRowParts::makeLabel(heading, {"heading", "dim-label"}));
    return &section;
}

// Shared layout of the full-width placeholder states. A minimumHeight of 0 sets no size request,
// so the content alone decides the height; -1 leaves the width unrestricted.
void makeCenteredState(Gtk::Box& state, int minimumHeight) {
    state.set_orientation(Gtk::Orientation::VERTICAL);
    state.set_spacing(12);
    state.set_hexpand(true);
    state.set_valign(Gtk::Align::CENTER);
    state.set_halign(Gtk::Align::FILL);
    if (minimumHeight > 0) state.set_size_request(-1, minimumHeight);
}

// Gives `section` one row per model after its heading, in order: a row whose key is still
// there takes its new state in place (and moves only when the order changed), new keys get
// new rows, rows of keys that are gone are removed. The key is the app's id with its place
// among equal ids, so a registry listing one id twice still gets two rows.
template <class RowView, class RowModel, class MakeRow>
void reconcileRows(Gtk::Box& section, std::map<std::string, RowView*>& rows, std::vector<RowModel> models,
                   MakeRow makeRow) {
    std::map<std::string, RowView*> kept;
    std::map<std::string, int> seen;
    Gtk::Widget* previous = section.get_first_child();  // the heading
    for (RowModel& model : models) {
        // Ids a, b, a give the keys "a\n0", "b\n0" and "a\n1". The key is built before the model
        // is moved from below.
        std::string key = model.app.id + '\n' + std::to_string(seen[model.app.id]++);
        RowView* row = nullptr;
        if (auto found = rows.find(key); found != rows.end()) {
            row = found->second;
            // A matched row leaves the old map, so what remains there after the loop is exactly
            // the rows to remove.
            rows.erase(found);
            row->update(std::move(model));
        } else {
            row = makeRow(std::move(model));
            section.append(*row);
        }
        // A new row was appended at the end and is moved here if it belongs earlier. With A, C
        // shown and A, B, C wanted, B lands after C, is moved behind A, and C then already has B
        // before it and stays put.
        if (row->get_prev_sibling() != previous) section.reorder_child_after(*row, *previous);
        previous = row;
        kept.emplace(std::move(key), row);
    }
    // The rows are managed widgets, so removing one from its section also frees it. The old map's
    // pointers are then stale and are replaced at once by the kept ones.
    for (auto& [key, row] : rows) section.remove(*row);
    rows = std::move(kept);
}

}  // namespace

AppStoreView::AppStoreView(std::shared_ptr<AppState> appState)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 16),
      model_(AppStoreModel::create(appState)),
      icons_(AppIconLoader::create(appState->mainExecutor())),
      localProgress_(Gtk::Orientation::HORIZONTAL, 8),
      content_(Gtk::Orientation::VERTICAL) {
    appRowParts::installStyles();
    set_name("apps-card");
    add_css_class("app-browser");

    append(*makeHeader());

    localProgressBar_.set_size_request(200, -1);
    localProgressBar_.set_valign(Gtk::Align::CENTER);
    localProgress_.append(localProgressBar_);
    auto* installing = appRowParts::makeLabel(AppStoreModel::installingLocalText, {"caption", "dim-label"});
    localProgress_.append(*installing);
    localProgress_.set_margin_top(8);
    localProgress_.set_margin_bottom(8);
    localProgress_.set_name("local-install-progress");
    append(localProgress_);

    makeLoadingState();
    makeErrorState();
    makeList();
    append(content_);

    footerError_.set_halign(Gtk::Align::START);
    footerError_.set_wrap(true);
    footerError_.add_css_class("caption");
    footerError_.add_css_class("error");
    footerError_.set_name("apps-footer-error");
    append(footerError_);

    // The connections are kept because the model can outlive this view: its running tasks hold it
    // alive, and their changes must not reach a destroyed card.
    modelWatcher_ = model_->changed().connect(sigc::mem_fun(*this, &AppStoreView::refresh));
    iconWatcher_ = icons_->loaded().connect(sigc::mem_fun(*this, &AppStoreView::refreshIcons));
    // Brings the widgets to the model's initial state, since no signal has been emitted to this
    // view yet.
    refresh();
    // Runs each time the card is mapped, not just the first time. The load is unforced, unlike
    // that of the refresh and retry buttons.
    signal_map().connect([this] { model_->appear(); });
}

// Cuts every path that could still call into this view. The alert is a window of its own whose
// response handler holds a raw pointer to the view, so it has to go too.
AppStoreView::~AppStoreView() {
    modelWatcher_.disconnect();
    iconWatcher_.disconnect();
    if (uninstallAlert_) gtk_window_destroy(GTK_WINDOW(uninstallAlert_));
}

Gtk::Widget* AppStoreView::makeHeader() {
    auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto* title = appRowParts::makeLabel(AppStoreModel::title, {"title-2"});
    title->set_hexpand(true);
    header->append(*title);

    auto* searchBox = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
    searchBox->add_css_class("app-search-box");
    searchBox->set_valign(Gtk::Align::CENTER);
    auto* magnifier = Gtk::make_managed<Gtk::Image>();
    magnifier->set_from_icon_name(systemIcon("magnifyingglass"));
    magnifier->add_css_class("dim-label");
    searchBox->append(*magnifier);
    search_.set_has_frame(false);
    search_.set_placeholder_text(AppStoreModel::searchPlaceholder);
    search_.set_size_request(150, -1);
    // A width of one character keeps the entry's default text width from outgrowing the 150 pixels
    // requested above.
    search_.set_width_chars(1);
    search_.set_name("apps-search");
    // Each edit reaches the model at once. The refresh that follows never writes the entry, so
    // typing causes no loop and keeps its cursor.
    search_.signal_changed().connect([this] { model_->setSearchText(search_.get_text()); });
    searchBox->append(search_);
    header->append(*searchBox);

    installFromFile_.set_icon_name(systemIcon("plus.square"));
    installFromFile_.set_tooltip_text(AppStoreModel::installFromFileHelp);
    installFromFile_.add_css_class("flat");
    installFromFile_.signal_clicked().connect(sigc::mem_fun(*this, &AppStoreView::chooseFile));
    header->append(installFromFile_);

    refresh_.set_icon_name(systemIcon("arrow.clockwise"));
    refresh_.set_tooltip_text(AppStoreModel::refreshHelp);
    refresh_.add_css_class("flat");
    refresh_.signal_clicked().connect([this] { model_->loadRegistry(true); });
    header->append(refresh_);
    return header;
}

void AppStoreView::makeLoadingState() {
    makeCenteredState(loadingState_, 200);
    // Replaces the spacing of 12 from makeCenteredState; the label's top margin of 8 makes the gap
    // instead.
    loadingState_.set_spacing(0);
    loadingState_.set_name("apps-loading");
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->start();
    spinner->set_size_request(32, 32);
    loadingState_.append(*spinner);
    auto* label = Gtk::make_managed<Gtk::Label>(AppStoreModel::loadingText);
    label->add_css_class("dim-label");
    label->set_margin_top(8);
    loadingState_.append(*label);
    content_.append(loadingState_);
}

void AppStoreView::makeErrorState() {
    makeCenteredState(errorState_, 200);
    errorState_.set_name("apps-error");
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(systemIcon("exclamationmark.triangle"));
    icon->set_pixel_size(48);
    icon->add_css_class("warning");
    errorState_.append(*icon);
    auto* title = Gtk::make_managed<Gtk::Label>(AppStoreModel::errorTitle);
    title->add_css_class("heading");
    errorState_.append(*title);
    errorText_.set_justify(Gtk::Justification::CENTER);
    errorText_.set_wrap(true);
    errorText_.add_css_class("caption");
    errorText_.add_css_class("dim-label");
    errorState_.append(errorText_);
    auto* retry = Gtk::make_managed<Gtk::Button>(AppStoreModel::tryAgainTitle);
    retry->set_halign(Gtk::Align::CENTER);
    retry->set_margin_top(8);
    // Forced, like the header's refresh button.
    retry->signal_clicked().connect([this] { model_->loadRegistry(true); });
    errorState_.append(*retry);
    content_.append(errorState_);
}

void AppStoreView::makeList() {
    // The settings page scrolls as a whole, so the list takes the height it needs.
    list_.set_orientation(Gtk::Orientation::VERTICAL);
    list_.set_spacing(20);
    list_.set_name("apps-list");
    // Both sections are created with only their heading; refreshList fills in the rows and hides a
    // section that has nothing to show.
    list_.append(*makeSectionHeading(installedSection_, AppStoreModel::installedHeading));
    list_.append(*makeSectionHeading(availableSection_, AppStoreModel::availableHeading));
    makeEmptyState();
    list_.append(emptyState_);
    content_.append(list_);
}

void AppStoreView::makeEmptyState() {
    // No minimum height here, because this state sits inside the list; the margins below give it
    // room.
    makeCenteredState(emptyState_, 0);
    emptyState_.set_name("apps-empty");
    emptyState_.set_margin_top(40);
    emptyState_.set_margin_bottom(40);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(systemIcon("square.grid.2x2"));
    icon->set_pixel_size(48);
    icon->add_css_class("dim-label");
    emptyState_.append(*icon);
    emptyTitle_.add_css_class("heading");
    emptyState_.append(emptyTitle_);
    emptyDetail_.add_css_class("caption");
    emptyDetail_.add_css_class("dim-label");
    emptyState_.append(emptyDetail_);
}

// Rewrites the whole card from the model and can run any number of times: repeating it with an
// unchanged model leaves the same picture. It is the one handler for the model's changes, so new
// state shown by the card has to be read here or in the methods it calls.
void AppStoreView::refresh() {
    installFromFile_.set_sensitive(model_->installFromFileEnabled());
    refresh_.set_sensitive(model_->refreshEnabled());
    localProgress_.set_visible(model_->isInstallingLocal());
    localProgressBar_.set_fraction(model_->localInstallProgress());
    // Read once, so the three visibility calls agree and exactly one of the states is shown.
    const AppStoreModel::Content content = model_->content();
    loadingState_.set_visible(content == AppStoreModel::Content::loading);
    errorState_.set_visible(content == AppStoreModel::Content::error);
    errorText_.set_text(model_->errorMessage().value_or(""));
    list_.set_visible(content == AppStoreModel::Content::list);
    // Runs even while the list is hidden, so the rows are already current when it appears.
    refreshList();
    auto footer = model_->footerError();
    footerError_.set_text(footer.value_or(""));
    footerError_.set_visible(footer.has_value());
    presentUninstallAlert();
}

// Reconciles the two sections independently. An app that gets installed loses its row in the
// available section and gets a new one in the installed section, as the two use different row
// types.
void AppStoreView::refreshList() {
    installedSection_.set_visible(model_->showsInstalledSection());
    reconcileRows(installedSection_, installedRows_, model_->installedRows(), [](InstalledAppRowModel row) {
        return Gtk::make_managed<InstalledAppRowView>(std::move(row));
    });
    availableSection_.set_visible(model_->showsAvailableSection());
    // Rows made here share the view's icon loader, whose signal refreshIcons passes on to them.
    reconcileRows(availableSection_, availableRows_, model_->availableRows(), [this](AppStoreRowModel row) {
        return Gtk::make_managed<AppStoreRowView>(std::move(row), icons_);
    });
    emptyState_.set_visible(model_->showsEmptyState());
    emptyTitle_.set_text(model_->emptyStateTitle());
    auto detail = model_->emptyStateDetail();
    emptyDetail_.set_text(detail.value_or(""));
    emptyDetail_.set_visible(detail.has_value());
}

// Asks every available row, whichever icon arrived; rows whose icon did not change return early
// without touching their widgets.
void AppStoreView::refreshIcons() {
    for (auto& [key, row] : availableRows_) row->refreshIcon();
}

// Makes the open alert match the model's flag. It runs on every refresh, so it has to cope with an
// alert that is already open or already gone.
void AppStoreView::presentUninstallAlert() {
    if (!model_->showUninstallConfirmation()) {
        if (uninstallAlert_) {
            gtk_window_destroy(GTK_WINDOW(uninstallAlert_));
            uninstallAlert_ = nullptr;
        }
        return;
    }
    // Other changes, such as install progress, also lead here while the alert is up; they must not
    // open a second one.
    if (uninstallAlert_) return;
    auto* parent = dynamic_cast<Gtk::Window*>(get_root());
    std::string message = model_->uninstallAlertMessage();
    // The parent may be null, and an empty message is passed as null so that the alert has no body
    // text.
    GtkWidget* alert = adw_message_dialog_new(parent ? parent->gobj() : nullptr, AppStoreModel::uninstallAlertTitle,
                                              message.empty() ? nullptr : message.c_str());
    // The list of id and label pairs is variadic and ends at the null pointer.
    adw_message_dialog_add_responses(ADW_MESSAGE_DIALOG(alert), "cancel", "Cancel", "uninstall", "Uninstall", nullptr);
    adw_message_dialog_set_response_appearance(ADW_MESSAGE_DIALOG(alert), "uninstall", ADW_RESPONSE_DESTRUCTIVE);
    // Closing the dialog without choosing a button answers "cancel", so the model's confirmation
    // state is cleared in that case too.
    adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(alert), "cancel");
    // The plus sign turns the lambda into a plain function pointer, as the C signal needs. It can
    // therefore capture nothing and receives the view as user data.
    auto onResponse = +[](AdwMessageDialog* dialog, const char* response, gpointer self) {
        auto* view = static_cast<AppStoreView*>(self);
        // The dialog closes itself after answering; the model's change must not close it again.
        if (view->uninstallAlert_ == dialog) view->uninstallAlert_ = nullptr;
        if (std::string(response) == "uninstall") view->model_->confirmUninstall();
        else view->model_->cancelUninstall();
    };
    g_signal_connect(alert, "response", G_CALLBACK(onResponse), this);
    uninstallAlert_ = alert;
    gtk_window_present(GTK_WINDOW(alert));
}

void AppStoreView::chooseFile() {
    auto* parent = dynamic_cast<Gtk::Window*>(get_root());
    // The member holds the reference that keeps the native chooser alive while it is open, because
    // GTK does not own it. Opening another chooser replaces the previous one.
    chooser_ = Gtk::FileChooserNative::create(AppStoreModel::chooserMessage, *parent, Gtk::FileChooser::Action::OPEN,
                                              AppStoreModel::chooserAcceptLabel, "Cancel");
    chooser_->set_modal(true);
    chooser_->set_select_multiple(false);
    // The rules within a filter are alternatives: a file matches by its MIME type or by its .zip
    // suffix.
    auto zip = Gtk::FileFilter::create();
    zip->set_name("ZIP archives");
    zip->add_mime_type("application/zip");
    zip->add_suffix("zip");
    chooser_->add_filter(zip);
    chooser_->set_filter(zip);
    chooser_->signal_response().connect([this](int response) {
        // Stays empty when the chooser is dismissed or the chosen file has no local path; the
        // model is called either way and receives none.
        std::optional<std::filesystem::path> chosen;
        if (response == static_cast<int>(Gtk::ResponseType::ACCEPT)) {
            if (auto file = chooser_->get_file(); file && !file->get_path().empty()) chosen = file->get_path();
        }
        chooser_->hide();
        model_->installFromFile(chosen);
    });
    chooser_->show();
}

}  // namespace folivar
