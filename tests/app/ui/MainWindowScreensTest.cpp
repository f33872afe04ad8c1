#include "app/FolivarApp.h"
#include "app/MainExecutor.h"
#include "app/MainWindow.h"
#include "app/OnCore.h"
#include "app/support/AppStateFixture.h"
#include "app/support/UiTest.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <adwaita.h>
#include <gtest/gtest.h>
#include <gtkmm/dropdown.h>
#include <gtkmm/entry.h>
#include <gtkmm/listbox.h>
#include <webkit/webkit.h>

#include <fstream>
#include <future>

namespace folivar {
namespace {

// The real application in this process, as FolivarAppWindow starts it, over a data folder
// of its own with fixture apps whose pages carry their app's name as title.
class MainWindowScreens : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        test::initGtk();
    }

    void TearDown() override {
        if (window()) window()->close();
        test::runMainLoopUntil([&] { return !app || app->window() == nullptr; }, std::chrono::seconds(5));
    }

    void installApp(const std::string& id, const std::string& title = {}) {
        auto folder = home / "data" / "Folivar" / "Apps" / id;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "manifest.json")
            << R"({"id": ")" << id << R"(", "name": ")" << id << R"( app", "version": "1.0.0", "entry": "index.html"})";
        std::ofstream(folder / "index.html") << "<title>" << (title.empty() ? id + " page" : title) << "</title><h1>" << id << "</h1>";
    }

    // Starts with the "notes" app installed and its view's page shown, its push callback registered.
    void showNotesPage() {
        installApp("notes");
        start();
        createView("notes", "Notes view");
        click(*rowNamed("Notes view"));
        ASSERT_TRUE(test::runMainLoopUntil([&] { return showsPage("notes page"); }));
        ASSERT_TRUE(test::runMainLoopUntil([&] { return pushCallbackCount() == 1; }));
    }

    // How many push callbacks the current session's bridge holds.
    std::size_t pushCallbackCount() {
        std::size_t count = 0;
        run(countPushCallbacks(app->appState(), count));
        return count;
    }
    static Task<void> countPushCallbacks(std::shared_ptr<AppState> state, std::size_t& count) {
        auto bridge = state->bridgeHandler();
        if (!bridge) co_return;
        auto read = [bridge] { return bridge->pushCallbackCount(); };
        count = co_await onCore(state->coreExecutor(), read);
    }

    // Activates the application; returns once the window is past its loading state.
    void start() {
        app = FolivarApp::create();
        ASSERT_TRUE(app->register_application());
        app->activate();
        ASSERT_NE(window(), nullptr);
        ASSERT_TRUE(test::runMainLoopUntil([&] { return state().isLoaded(); }));
        ASSERT_TRUE(test::runMainLoopUntil([&] { return visible("content"); }));
    }

    MainWindow* window() { return app ? app->window() : nullptr; }
    AppState& state() { return *app->appState(); }
    Gtk::Widget* visible(const std::string& text) { return test::findVisibleWidget(*window(), text); }

    // Runs a main-actor task of the application state to its end.
    void run(Task<void> task) {
        bool done = false;
        state().startTask(markDone(std::move(task), done));
        ASSERT_TRUE(test::runMainLoopUntil([&] { return done; }));
    }
    static Task<void> markDone(Task<void> task, bool& done) {
        co_await std::move(task);
        done = true;
    }

    StoreMetadata createStore(const std::string& name, std::set<std::string> tags) {
        StoreMetadata created;
        run(createStoreTask(app->appState(), name, std::move(tags), created));
        return created;
    }
    static Task<void> createStoreTask(std::shared_ptr<AppState> state, std::string name, std::set<std::string> tags,
                                      StoreMetadata& created) {
        auto stores = state->storeManager();
        created = co_await onCore(state->coreExecutor(), stores->createStore(name, tags, false));
        co_await state->refreshStores();
    }

    ViewConfiguration createView(const std::string& appId, const std::string& name) {
        ViewConfiguration created;
        run(createViewTask(app->appState(), appId, name, created));
        return created;
    }
    static Task<void> createViewTask(std::shared_ptr<AppState> state, std::string appId, std::string name,
                                     ViewConfiguration& created) {
        auto views = state->viewManager();
        JSONObject noConfig;
        created = co_await onCore(state->coreExecutor(), views->createView(appId, name, "*", std::nullopt, noConfig));
        co_await state->refreshViews();
    }

    Gtk::ListBox& viewList() {
        auto* list = dynamic_cast<Gtk::ListBox*>(test::findWidget(*window()->sidebar(), "view-list"));
        if (!list) throw std::runtime_error("the sidebar has no view list");
        return *list;
    }
    // The sidebar's row showing `name`, or null.
    Gtk::ListBoxRow* rowNamed(const std::string& name) {
        for (int i = 0; auto* row = viewList().get_row_at_index(i); ++i) {
            if (test::findWidget(*row, name)) return row;
        }
        return nullptr;
    }
    // Clicks a row as the pointer would: selects it.
    void click(Gtk::ListBoxRow& row) { viewList().select_row(row); }

    // The web view of the detail column, or null.
    WebKitWebView* webView() {
        Gtk::Widget* page = visible("app-page");
        return page ? findWebView(page->gobj()) : nullptr;
    }
    static WebKitWebView* findWebView(GtkWidget* widget) {
        if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
        for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
            if (auto* found = findWebView(child)) return found;
        }
        return nullptr;
    }
    static int countWebViews(GtkWidget* widget) {
        int count = WEBKIT_IS_WEB_VIEW(widget) ? 1 : 0;
        for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
            count += countWebViews(child);
        }
        return count;
    }
    bool showsPage(const std::string& title) {
        WebKitWebView* web = webView();
        const char* shown = web ? webkit_web_view_get_title(web) : nullptr;
        return shown && title == shown && !webkit_web_view_is_loading(web);
    }

    // The top-level window named `name` that is shown, or null.
    static Gtk::Window* shownWindow(const std::string& name) {
        for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
            if (window->get_name().raw() == name && window->get_visible()) return window;
        }
        return nullptr;
    }
    static AdwMessageDialog* shownAlert() {
        for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
            if (ADW_IS_MESSAGE_DIALOG(window->gobj()) && window->get_visible()) return ADW_MESSAGE_DIALOG(window->gobj());
        }
        return nullptr;
    }

    test::TempDir home;
    test::LogCapture lines;
    Glib::RefPtr<FolivarApp> app;
};

// The window over a state whose start-up waits for a busy core, so the loading state stays
// on screen for its picture; then the core is let go and the split appears.
TEST_F(MainWindowScreens, LoadingThenWelcomeWithoutApps) {
    CoreExecutor core;
    std::promise<void> release;
    asio::post(core.executor(), [wait = release.get_future().share()] { wait.wait(); });
    AppState::Settings settings;
    settings.registryURL = "http://127.0.0.1:9/index.json";
    auto state = AppState::create(MainExecutor(), core.executor(), settings);
    auto window = std::make_unique<MainWindow>(state);
    window->present();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return window->get_mapped(); }));
    test::runMainLoopFor(std::chrono::milliseconds(100));
    ASSERT_FALSE(state->isLoaded());
    ASSERT_NE(test::findVisibleWidget(*window, "Loading..."), nullptr);
    EXPECT_EQ(test::findVisibleWidget(*window, "content"), nullptr);
    test::saveScreenshot(*window, "loading");

    release.set_value();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return test::findVisibleWidget(*window, "content") != nullptr; }));
    EXPECT_TRUE(state->isLoaded());
    EXPECT_EQ(test::findVisibleWidget(*window, "Loading..."), nullptr);
    EXPECT_NE(test::findVisibleWidget(*window, "Welcome to Folivar"), nullptr);
    EXPECT_NE(test::findVisibleWidget(*window, "No apps installed"), nullptr);
    EXPECT_NE(test::findVisibleWidget(*window, "Add apps to the Apps folder to get started."), nullptr);
    EXPECT_EQ(test::findVisibleWidget(*window, "Create View"), nullptr);
    test::saveScreenshot(*window, "welcome-without-apps");
    window.reset();
    state.reset();
    test::runMainLoopFor(std::chrono::milliseconds(100));
}

TEST_F(MainWindowScreens, ClickingARowShowsItsAppPageInAWebViewOfItsOwn) {
    installApp("notes");
    installApp("tasks");
    start();
    const auto notes = createView("notes", "Notes view");
    const auto tasks = createView("tasks", "Tasks view");
    state().setSelectedViewId(std::nullopt);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return visible("Welcome to Folivar") != nullptr; }));

    auto* notesRow = rowNamed("Notes view");
    ASSERT_NE(notesRow, nullptr);
    EXPECT_NE(test::findWidget(*notesRow, "notes app"), nullptr) << "the row names its app";
    click(*notesRow);
    EXPECT_EQ(state().selectedViewId(), notes.id);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return showsPage("notes page"); })) << "the notes page did not load";
    WebKitWebView* first = webView();
    // The web process paints its first frame a moment after the load has ended.
    test::runMainLoopFor(std::chrono::milliseconds(1500));
    test::saveScreenshot(*window(), "content");

    // The page left goes with its web view: nothing it does on its way out reaches the next one.
    g_object_add_weak_pointer(G_OBJECT(first), reinterpret_cast<gpointer*>(&first));
    click(*rowNamed("Tasks view"));
    EXPECT_EQ(state().selectedViewId(), tasks.id);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return showsPage("tasks page"); })) << "the tasks page did not load";
    EXPECT_TRUE(test::runMainLoopUntil([&] { return first == nullptr; })) << "the notes page's web view stayed";
    if (first) g_object_remove_weak_pointer(G_OBJECT(first), reinterpret_cast<gpointer*>(&first));
    EXPECT_EQ(countWebViews(GTK_WIDGET(window()->gobj())), 1);
}

// The page's web view is made just after the screen that shows it has been drawn: a selection
// that moves on before then, or a screen that goes away first, still ends right.
TEST_F(MainWindowScreens, ChangesBeforeThePageIsMadeEndOnTheLatestScreen) {
    installApp("notes");
    installApp("tasks");
    start();
    createView("notes", "Notes view");
    const auto tasks = createView("tasks", "Tasks view");
    state().setSelectedViewId(std::nullopt);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return visible("Welcome to Folivar") != nullptr; }));

    // Two selections within one turn of the main loop: only the second view's page is made.
    click(*rowNamed("Notes view"));
    click(*rowNamed("Tasks view"));
    EXPECT_EQ(state().selectedViewId(), tasks.id);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return showsPage("tasks page"); })) << "the tasks page did not load";
    EXPECT_EQ(countWebViews(GTK_WIDGET(window()->gobj())), 1);
    EXPECT_EQ(test::countLinesStartingWith(lines, "[AppWebView] Loaded: Notes view"), 0);

    // A page left for the settings page within the same turn: its screen is gone before its web
    // view would be made, and none is.
    state().setSelectedViewId(std::nullopt);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return visible("Welcome to Folivar") != nullptr; }));
    click(*rowNamed("Notes view"));
    state().setShowSettings(true);
    test::runMainLoopFor(std::chrono::milliseconds(500));
    EXPECT_EQ(countWebViews(GTK_WIDGET(window()->gobj())), 0);
    EXPECT_EQ(webView(), nullptr);
}

TEST_F(MainWindowScreens, ViewOfAMissingAppShowsNotFound) {
    installApp("notes");
    start();
    createView("gone", "Orphan");
    auto* row = rowNamed("Orphan");
    ASSERT_NE(row, nullptr);
    click(*row);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return visible("App not found") != nullptr; }));
    EXPECT_NE(visible("The app for this view is not installed."), nullptr);
    EXPECT_EQ(webView(), nullptr);
    test::saveScreenshot(*window(), "not-found");
}

// Uninstalling the shown view's app ends its page: no web view, no push registration, and the
// page (kept alive here as an attacker could not) can no longer make a store. Installing the
// app again loads its new version.
TEST_F(MainWindowScreens, NotFoundEndsThePageAndAReinstallLoadsItAfresh) {
    ASSERT_NO_FATAL_FAILURE(showNotesPage());
    WebKitWebView* old = WEBKIT_WEB_VIEW(g_object_ref(webView()));

    std::filesystem::remove_all(home / "data" / "Folivar" / "Apps" / "notes");
    run(state().rescanApps());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return visible("App not found") != nullptr; }));
    EXPECT_EQ(countWebViews(GTK_WIDGET(window()->gobj())), 0);
    EXPECT_TRUE(test::runMainLoopUntil([&] { return pushCallbackCount() == 0; }));
    const char* create = "window.folivar.stores.create('Made after uninstall');";
    webkit_web_view_evaluate_javascript(old, create, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    test::runMainLoopFor(std::chrono::milliseconds(500));
    run(state().refreshStores());
    EXPECT_TRUE(state().stores().empty());
    g_object_unref(old);

    installApp("notes", "notes page, version 2");
    run(state().rescanApps());
    EXPECT_TRUE(test::runMainLoopUntil([&] { return showsPage("notes page, version 2"); }));
}

// A sign-in replaces the session even when the views cannot be read again: the page shown then
// talks to the new session's bridge, never to the old one.
TEST_F(MainWindowScreens, ThePageFollowsTheSessionsBridge) {
    ASSERT_NO_FATAL_FAILURE(showNotesPage());
    auto oldBridge = state().bridgeHandler();

    // The session's services change without the views being read again.
    run(state().initializeSession(std::string("user-2")));
    state().setCurrentUser(AuthUser{"user-2", "two@example.com", {}});
    ASSERT_NE(state().bridgeHandler(), oldBridge);
    EXPECT_TRUE(test::runMainLoopUntil([&] { return pushCallbackCount() == 1; }));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return showsPage("notes page"); }));
}

TEST_F(MainWindowScreens, CreateViewFromWelcomeAddsAndSelectsItsRow) {
    installApp("notes");
    start();
    createStore("Work", {"work"});
    createStore("Team", {"work"});
    createStore("Home", {"home"});
    state().setSelectedViewId(std::nullopt);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return visible("Create View") != nullptr; }));
    EXPECT_NE(visible("Select a view from the sidebar or create a new one."), nullptr);
    test::saveScreenshot(*window(), "welcome-with-apps");

    ASSERT_TRUE(test::activate(*visible("Create View")));
    Gtk::Window* sheet = nullptr;
    ASSERT_TRUE(test::runMainLoopUntil([&] { return (sheet = shownWindow("new-view-sheet")) != nullptr; }));
    auto* create = test::findWidget(*sheet, "Create");
    ASSERT_NE(create, nullptr);
    EXPECT_FALSE(create->get_sensitive()) << "no name yet";

    auto* name = dynamic_cast<Gtk::Entry*>(test::findWidget(*sheet, "Name"));
    auto* selection = dynamic_cast<Gtk::Entry*>(test::findWidget(*sheet, "Store selection"));
    auto* writeStore = dynamic_cast<Gtk::DropDown*>(test::findWidget(*sheet, "write-store-picker"));
    ASSERT_TRUE(name && selection && writeStore);
    name->set_text("Team notes");
    selection->set_text("#work");
    // Two candidates after "Select a store": the user has to choose.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return writeStore->get_model()->get_n_items() == 3; }));
    EXPECT_FALSE(create->get_sensitive());
    writeStore->set_selected(2);
    EXPECT_TRUE(create->get_sensitive());
    writeStore->grab_focus();  // scrolls the live store list into the picture
    test::saveScreenshot(*sheet, "new-view-sheet");

    selection->set_text("#nobody");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return test::findVisibleWidget(*sheet, "No stores match the selection"); }));
    EXPECT_FALSE(create->get_sensitive());
    selection->set_text("#work");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return writeStore->get_mapped(); }));
    writeStore->set_selected(2);

    ASSERT_TRUE(test::activate(*create));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return shownWindow("new-view-sheet") == nullptr; }));
    auto* row = rowNamed("Team notes");
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->is_selected());
    ASSERT_TRUE(state().selectedViewId());
    EXPECT_EQ(state().views().back().id, *state().selectedViewId());
    EXPECT_EQ(state().views().back().writeStoreId, state().stores().at(1).id);
    EXPECT_TRUE(test::runMainLoopUntil([&] { return showsPage("notes page"); }));
    EXPECT_TRUE(lines.contains("[NewViewSheet] Selected view: " + *state().selectedViewId()));
}

TEST_F(MainWindowScreens, PlusOpensTheSheetAndCancelClosesIt) {
    installApp("notes");
    start();
    ASSERT_TRUE(test::activate(*test::findWidget(*window()->sidebar(), "Create new view")));
    Gtk::Window* sheet = nullptr;
    ASSERT_TRUE(test::runMainLoopUntil([&] { return (sheet = shownWindow("new-view-sheet")) != nullptr; }));
    EXPECT_NE(test::findWidget(*sheet, "New View"), nullptr);
    ASSERT_TRUE(test::activate(*test::findWidget(*sheet, "Cancel")));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return shownWindow("new-view-sheet") == nullptr; }));
    EXPECT_FALSE(window()->sidebar()->model().showingNewViewSheet());
    EXPECT_EQ(state().views().size(), 1u) << "Cancel creates nothing";
}

TEST_F(MainWindowScreens, DeletingThroughTheMenuAndTheAlertRemovesTheRow) {
    installApp("notes");
    start();
    createView("notes", R"(Say "hi")");
    auto* row = rowNamed(R"(Say "hi")");
    ASSERT_NE(row, nullptr);
    // The row's menu, opened by a secondary click: its one entry reads as destructive.
    test::secondaryClick(*row);
    Gtk::Widget* deleteItem = nullptr;
    ASSERT_TRUE(test::runMainLoopUntil([&] { return (deleteItem = test::findOnScreen("Delete View")) != nullptr; }));
    test::saveScreenshot(*deleteItem->get_ancestor(GTK_TYPE_POPOVER), "view-menu");
    EXPECT_EQ(test::menuEntryFaults(*deleteItem, true), "");
    ASSERT_TRUE(test::activate(*deleteItem));
    AdwMessageDialog* alert = nullptr;
    ASSERT_TRUE(test::runMainLoopUntil([&] { return (alert = shownAlert()) != nullptr; }));
    EXPECT_STREQ(adw_message_dialog_get_heading(alert), "Delete View");
    EXPECT_STREQ(adw_message_dialog_get_body(alert),
                 R"(Are you sure you want to delete "Say "hi""? This action cannot be undone.)");
    test::saveScreenshot(*Glib::wrap(GTK_WINDOW(alert)), "delete-alert");

    ASSERT_TRUE(test::activate(*test::findWidget(*Glib::wrap(GTK_WINDOW(alert)), "Delete")));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return rowNamed(R"(Say "hi")") == nullptr; }));
    EXPECT_EQ(shownAlert(), nullptr);
    EXPECT_NE(rowNamed("Personal"), nullptr);
}

TEST_F(MainWindowScreens, SettingsRowShowsTheUpdateBadge) {
    installApp("notes");
    start();
    auto& sidebar = *window()->sidebar();
    EXPECT_EQ(test::findVisibleWidget(sidebar, "update-dot"), nullptr);
    std::vector<AppUpdate> updates(3);
    for (std::size_t i = 0; i < updates.size(); ++i) updates[i].appId = "app" + std::to_string(i);
    state().setAvailableUpdates(updates);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return test::findVisibleWidget(sidebar, "3") != nullptr; }));
    EXPECT_NE(test::findVisibleWidget(sidebar, "update-dot"), nullptr);
    test::saveScreenshot(*window(), "sidebar-with-badge");

    ASSERT_TRUE(test::activate(*test::findWidget(sidebar, "settings-row")));
    EXPECT_TRUE(state().showSettings());
    EXPECT_EQ(state().selectedViewId(), std::nullopt);
}

}  // namespace
}  // namespace folivar
