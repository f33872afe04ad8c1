#include "SettingsWindow.h"
#include "app/OnCore.h"
#include "app/settings/AppStoreTestData.h"
#include "app/settings/AppStoreView.h"
#include "app/support/PointerInput.h"
#include "app/support/UiTest.h"
#include "support/BuildPaths.h"
#include "support/DevServer.h"
#include "support/ScopedEnv.h"
#include "support/TestHttpServer.h"
#include "web/WebPageHarness.h"

#include <adwaita.h>
#include <gtest/gtest.h>
#include <gtkmm/dropdown.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/stringlist.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

namespace folivar {
namespace {

namespace fs = std::filesystem;

const fs::path sampleApps = fs::path(test::binaryDir()) / "examples" / "apps";

AppState::Settings registryAt(const std::string& url) {
    AppState::Settings settings;
    settings.registryURL = url;
    return settings;
}

bool click(const std::string& text) {
    Gtk::Widget* widget = test::SettingsWindow::waitFor(text);
    return widget && test::activate(*widget);
}

// The uninstall alert, once it is shown.
AdwMessageDialog* waitForAlert() {
    AdwMessageDialog* found = nullptr;
    test::runMainLoopUntil([&] {
        for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
            if (ADW_IS_MESSAGE_DIALOG(window->gobj()) && window->get_visible()) found = ADW_MESSAGE_DIALOG(window->gobj());
        }
        return found != nullptr;
    });
    return found;
}

// The shown window with this widget name; waits up to `limit` for it, or null.
Gtk::Window* waitForWindow(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    Gtk::Window* found = nullptr;
    test::runMainLoopUntil(
        [&] {
            for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
                if (window->get_name().raw() == name && window->get_visible()) found = window;
            }
            return found != nullptr;
        },
        limit);
    return found;
}

// The texts a drop-down offers, in order.
std::vector<std::string> choices(Gtk::DropDown& picker) {
    std::vector<std::string> texts;
    auto list = std::dynamic_pointer_cast<Gtk::StringList>(picker.get_model());
    for (guint i = 0; list && i < list->get_n_items(); ++i) texts.push_back(list->get_string(i).raw());
    return texts;
}

guint indexOf(Gtk::DropDown& picker, const std::string& text) {
    auto texts = choices(picker);
    auto found = std::find(texts.begin(), texts.end(), text);
    return found == texts.end() ? GTK_INVALID_LIST_POSITION : static_cast<guint>(found - texts.begin());
}

WebKitWebView* findWebView(GtkWidget* root) {
    if (WEBKIT_IS_WEB_VIEW(root)) return WEBKIT_WEB_VIEW(root);
    for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child)) {
        if (WebKitWebView* found = findWebView(child)) return found;
    }
    return nullptr;
}

TEST(AppStoreView, RegistryStatesSearchAndIcons) {
    test::TestHttpServer server;
    server.serve("/index.json", "unavailable", 503);
    test::SettingsWindow ui(registryAt(server.url("/index.json")));
    ui.openSettings();

    // No list and no installed app: the error state with the registry's message.
    ASSERT_NE(ui.waitFor("Could not load apps"), nullptr);
    EXPECT_NE(ui.findOnScreen("Failed to fetch app registry: HTTP 503"), nullptr);
    test::saveScreenshot(*ui.window, "AppStoreView-error");

    std::string icon = test::readFileForTest(sampleApps / "notes.png");
    server.serve("/notes.png", icon);
    server.serve("/broken.png", "these bytes are no image");
    std::string longText(400, 'x');
    for (std::size_t i = 9; i < longText.size(); i += 10) longText[i] = ' ';
    std::string index = test::registryIndex({
        {"notes", "Notes", "Short notes", "Folivar", "1.0", {{"1.0", server.url("/notes.zip"), {}}}},
        {"plain", "Plain", longText, "Nobody", "1.0", {{"1.0", server.url("/plain.zip"), {}}}},
        {"broken", "Broken Icon", "Its icon is not an image", "Somebody", "1.0", {{"1.0", server.url("/b.zip"), {}}}},
    });
    // Icons: one that loads, none, one that is not an image.
    index = index.substr(0, index.find(R"("id": "notes")")) + R"("iconUrl": ")" + server.url("/notes.png") + R"(", )" +
            index.substr(index.find(R"("id": "notes")"));
    index = index.substr(0, index.find(R"("id": "broken")")) + R"("iconUrl": ")" + server.url("/broken.png") +
            R"(", )" + index.substr(index.find(R"("id": "broken")"));
    server.serve("/index.json", index);
    ASSERT_TRUE(click("Try Again"));
    ASSERT_NE(ui.waitFor("Available"), nullptr);
    EXPECT_NE(ui.waitFor("icon-notes"), nullptr);
    EXPECT_NE(ui.findOnScreen("icon-placeholder-plain"), nullptr);
    ui.waitUntil([&] { return server.requestCount("/broken.png") > 0; });
    test::runMainLoopFor(std::chrono::milliseconds(200));
    EXPECT_NE(ui.findOnScreen("icon-placeholder-broken"), nullptr);
    EXPECT_EQ(ui.findOnScreen("icon-broken"), nullptr);
    EXPECT_NE(ui.findOnScreen("by Folivar"), nullptr);
    // The long description is cut after its second line.
    auto* description = dynamic_cast<Gtk::Label*>(ui.findOnScreen("description-plain"));
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(description->get_lines(), 2);
    EXPECT_TRUE(description->get_layout()->is_ellipsized());
    test::saveScreenshot(*ui.window, "AppStoreView-list");

    auto* search = dynamic_cast<Gtk::Entry*>(ui.findOnScreen("apps-search"));
    ASSERT_NE(search, nullptr);
    search->set_text("FOLIVAR");
    ASSERT_TRUE(ui.waitUntil([&] { return ui.findOnScreen("available-row-plain") == nullptr; }));
    EXPECT_NE(ui.findOnScreen("available-row-notes"), nullptr);
    search->set_text("zzz");
    ASSERT_NE(ui.waitFor("No apps match 'zzz'"), nullptr);
    test::saveScreenshot(*ui.window, "AppStoreView-no-match");
}

// An install's progress reports, its end and the icons arriving change the rows in place: the
// keyboard focus on another row's button stays through every report, and a press on that
// button whose release comes after the install has ended is still a click.
TEST(AppStoreView, FocusAndAClickSurviveAnInstall) {
    test::TestHttpServer server;
    server.serve("/notes.zip", test::appBundle("notes", "Notes", "1.0"));
    server.serve("/notes.png", test::readFileForTest(sampleApps / "notes.png"));
    std::string index = test::registryIndex({
        {"notes", "Notes", "Short notes", "Folivar", "1.0", {{"1.0", server.url("/notes.zip"), {}}}},
    });
    index.insert(index.find(R"("id": "notes")"), R"("iconUrl": ")" + server.url("/notes.png") + R"(", )");
    server.serve("/index.json", index);
    server.hold("/notes.zip");
    server.hold("/notes.png");
    test::SettingsWindow ui(registryAt(server.url("/index.json")));
    // Installed before the card opens and sorted first, so rows added below never move it.
    test::writeInstalledApp(ui.state->rootDirectory(), "aardvark", "Aardvark", "1.0");
    ui.main().run(ui.state->rescanApps());
    ui.openSettings();
    auto* card = dynamic_cast<AppStoreView*>(ui.waitFor("apps-card"));
    ASSERT_NE(card, nullptr);
    auto model = card->model();
    ASSERT_NE(ui.waitFor("install-notes"), nullptr);
    Gtk::Widget* uninstall = ui.waitFor("uninstall-aardvark");
    ASSERT_NE(uninstall, nullptr);
    ASSERT_TRUE(uninstall->grab_focus());
    ASSERT_EQ(ui.window->get_focus(), uninstall);

    // After the card's own redraw for each change, where is the focus?
    std::vector<bool> focusKept;
    model->changed().connect([&] { focusKept.push_back(ui.window->get_focus() == uninstall); });
    ASSERT_TRUE(click("install-notes"));
    ASSERT_TRUE(ui.waitUntil([&] { return model->installProgress("notes") == 0.1; }));
    ASSERT_TRUE(ui.waitUntil([&] { return server.heldCount("/notes.zip") == 1; }));
    EXPECT_NE(ui.findOnScreen("Installing..."), nullptr);
    test::saveScreenshot(*ui.window, "AppStoreView-installing");
    // Drawn while the download still waits: the picture shows an install that runs.
    EXPECT_TRUE(model->isInstalling("notes"));
    EXPECT_EQ(server.heldCount("/notes.zip"), 1);

    ASSERT_TRUE(test::PointerInput::press(*uninstall));
    server.release("/notes.png");
    ASSERT_NE(ui.waitFor("icon-notes"), nullptr);
    EXPECT_EQ(ui.window->get_focus(), uninstall);
    server.release("/notes.zip");
    ASSERT_TRUE(ui.waitUntil([&] { return !model->isInstalling("notes"); }));
    ASSERT_NE(ui.waitFor("installed-row-notes"), nullptr);
    // Start, six reports (0.4 ... 1.0 after the one before the download) and the end.
    EXPECT_GE(focusKept.size(), 8u);
    EXPECT_EQ(std::count(focusKept.begin(), focusKept.end(), false), 0);
    EXPECT_EQ(ui.window->get_focus(), uninstall);

    test::PointerInput::release();
    AdwMessageDialog* alert = waitForAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_STREQ(adw_message_dialog_get_body(alert),
                 "Are you sure you want to uninstall \"Aardvark\"? Views using this app will no longer work.");
    adw_message_dialog_response(alert, "cancel");
}

// While an app installs, neither its row nor a second press starts a second install; when
// another app's install ends first, the row still shows its own install running.
TEST(AppStoreView, RowsShowTheirOwnInstallUntilItEnds) {
    test::TestHttpServer server;
    server.serve("/notes.zip", test::appBundle("notes", "Notes", "1.0"));
    server.serve("/checklist.zip", test::appBundle("checklist", "Checklist", "1.0"));
    server.serve("/index.json", test::registryIndex({
                                    {"notes", "Notes", "", "", "1.0", {{"1.0", server.url("/notes.zip"), {}}}},
                                    {"checklist", "Checklist", "", "", "1.0", {{"1.0", server.url("/checklist.zip"), {}}}},
                                }));
    server.hold("/notes.zip");
    test::SettingsWindow ui(registryAt(server.url("/index.json")));
    ui.openSettings();
    ASSERT_TRUE(click("install-notes"));
    ASSERT_TRUE(ui.waitUntil([&] { return server.heldCount("/notes.zip") == 1; }));
    ASSERT_TRUE(click("install-checklist"));
    ASSERT_NE(ui.waitFor("installed-row-checklist"), nullptr);

    auto* row = ui.findOnScreen("available-row-notes");
    ASSERT_NE(row, nullptr);
    EXPECT_NE(test::findVisibleWidget(*row, "Installing..."), nullptr);
    EXPECT_EQ(test::findVisibleWidget(*row, "install-notes"), nullptr);
    EXPECT_FALSE(ui.findOnScreen("Install from file...")->get_sensitive());
    server.release("/notes.zip");
    ASSERT_NE(ui.waitFor("installed-row-notes"), nullptr);
    EXPECT_TRUE(ui.waitUntil([&] { return ui.findOnScreen("Install from file...")->get_sensitive(); }));
    EXPECT_EQ(server.requestCount("/notes.zip"), 1);
}

// Against the development registry with the sample apps the build zips: install Notes with its
// progress shown, make a view of it in the new-view sheet and write a note in its page, then
// uninstall it.
TEST(AppStoreView, InstallsASampleAppThatThenWorksInAView) {
    // The web view's sandbox needs the test's own session bus (private to this test run).
    test::ScopedEnv privateBus("FOLIVAR_TEST_KEYRING", "session");
    test::DevServer server("--registry '" + sampleApps.string() + "'");
    test::SettingsWindow ui(registryAt(server.authURL() + "/registry/index.json"));
    ui.openSettings();
    ASSERT_NE(ui.waitFor("available-row-notes"), nullptr);
    ASSERT_NE(ui.waitFor("icon-notes"), nullptr);
    test::saveScreenshot(*ui.window, "AppStoreView-sample-registry");

    ASSERT_TRUE(click("install-notes"));
    // The row shows its progress in place of its button at once.
    EXPECT_NE(ui.findOnScreen("Installing..."), nullptr);
    EXPECT_EQ(ui.findOnScreen("install-notes"), nullptr);
    ASSERT_NE(ui.waitFor("installed-row-notes"), nullptr);
    EXPECT_EQ(ui.findOnScreen("available-row-notes"), nullptr);
    EXPECT_NE(ui.findOnScreen("available-row-checklist"), nullptr);
    test::saveScreenshot(*ui.window, "AppStoreView-installed");

    // The user makes a view of the installed app in the new-view sheet, over a store of its own.
    auto state = ui.state;
    auto core = ui.main().coreExecutor();
    auto storeManager = state->storeManager();
    StoreMetadata store = ui.main().run(onCore(core, storeManager->createStore("Notes store", {}, true)));
    ASSERT_TRUE(click("Create new view"));
    Gtk::Window* sheet = waitForWindow("new-view-sheet");
    ASSERT_NE(sheet, nullptr);
    auto* appPicker = dynamic_cast<Gtk::DropDown*>(test::findWidget(*sheet, "app-picker"));
    auto* name = dynamic_cast<Gtk::Entry*>(test::findWidget(*sheet, "Name"));
    auto* writeStore = dynamic_cast<Gtk::DropDown*>(test::findWidget(*sheet, "write-store-picker"));
    ASSERT_TRUE(appPicker && name && writeStore);
    // The app installed a moment ago is offered, and as the only one it is already chosen.
    EXPECT_EQ(choices(*appPicker), (std::vector<std::string>{"Select an app", "Notes"}));
    EXPECT_EQ(appPicker->get_selected(), 1u);
    name->set_text("My Notes");
    ASSERT_TRUE(ui.waitUntil([&] { return indexOf(*writeStore, "Notes store") != GTK_INVALID_LIST_POSITION; }));
    writeStore->set_selected(indexOf(*writeStore, "Notes store"));
    auto* create = test::findWidget(*sheet, "Create");
    ASSERT_NE(create, nullptr);
    EXPECT_TRUE(create->get_sensitive());
    test::saveScreenshot(*sheet, "AppStoreView-new-view-sheet");
    ASSERT_TRUE(test::activate(*create));
    ASSERT_TRUE(ui.waitUntil([&] { return waitForWindow("new-view-sheet", std::chrono::milliseconds(0)) == nullptr; }));
    ASSERT_TRUE(state->selectedViewId());
    auto view = std::find_if(state->views().begin(), state->views().end(),
                             [&](const ViewConfiguration& candidate) { return candidate.id == *state->selectedViewId(); });
    ASSERT_NE(view, state->views().end());
    EXPECT_EQ(view->name, "My Notes");
    EXPECT_EQ(view->appId, "notes");
    EXPECT_EQ(view->writeStoreId, store.id);

    WebKitWebView* page = nullptr;
    ASSERT_TRUE(ui.waitUntil([&] { return (page = findWebView(GTK_WIDGET(ui.window->gobj()))) != nullptr; }));
    ASSERT_TRUE(test::WebPageHarness::waitForPage(page));
    test::WebPageHarness::evaluate(page, R"(
        await new Promise((resolve) => {
          const wait = () => (document.getElementById('status').textContent.endsWith('notes') ? resolve() : setTimeout(wait, 20));
          wait();
        });
        document.getElementById('note-text').value = 'Buy milk';
        document.querySelector('#new-note button').click();
        await new Promise((resolve) => {
          const wait = () => (document.querySelectorAll('#notes li').length === 1 ? resolve() : setTimeout(wait, 20));
          wait();
        });
    )");
    ScanQuery notes{"note:", std::nullopt};
    auto rows = ui.main().run(onCore(core, storeManager->scanAll({store.id}, notes)));
    ASSERT_EQ(rows.size(), 1u);
    const JSONValue* text = rows[0].value["text"];
    ASSERT_NE(text, nullptr);
    ASSERT_NE(text->stringValue(), nullptr);
    EXPECT_EQ(*text->stringValue(), "Buy milk");
    test::saveScreenshot(*ui.window, "AppStoreView-sample-app-in-view");

    // Uninstall: the alert asks first; Cancel keeps the app, Uninstall removes it.
    ui.openSettings();
    ASSERT_TRUE(click("uninstall-notes"));
    AdwMessageDialog* alert = waitForAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_STREQ(adw_message_dialog_get_body(alert),
                 "Are you sure you want to uninstall \"Notes\"? Views using this app will no longer work.");
    test::saveScreenshot(*Glib::wrap(GTK_WINDOW(alert)), "AppStoreView-uninstall-alert");
    adw_message_dialog_response(alert, "cancel");
    test::runMainLoopFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(fs::exists(state->appsDirectory() / "notes"));
    ASSERT_TRUE(click("uninstall-notes"));
    alert = waitForAlert();
    ASSERT_NE(alert, nullptr);
    adw_message_dialog_response(alert, "uninstall");
    ASSERT_TRUE(ui.waitUntil([&] { return ui.findOnScreen("installed-row-notes") == nullptr; }));
    EXPECT_FALSE(fs::exists(state->appsDirectory() / "notes"));
    EXPECT_NE(ui.findOnScreen("available-row-notes"), nullptr);
}

}  // namespace
}  // namespace folivar
