/*
 * Takes one store through creation, tag editing and deletion by acting on widgets, and checks the
 * outcome in the drawn rows, in the app state and on disk. The window lookups return null while
 * nothing matches, so the test can poll them through waitUntil both for a window to appear and for
 * it to go. The steps build on each other: the store created first is the one edited and deleted,
 * and the deletion must bring back the text of the empty list.
 */
#include "SettingsWindow.h"
#include "app/settings/StoreRowModel.h"
#include "app/support/UiTest.h"

#include <adwaita.h>
#include <gtest/gtest.h>
#include <gtkmm/editable.h>
#include <gtkmm/window.h>

namespace folivar {
namespace {

// Types into the field that carries this widget name.
void typeInto(Gtk::Widget& root, const std::string& field, const std::string& text) {
    // A missing widget and one that is not editable both end as null here, so one assertion covers
    // both.
    auto* editable = dynamic_cast<Gtk::Editable*>(test::findWidget(root, field));
    ASSERT_NE(editable, nullptr) << field;
    editable->set_text(text);
}

// A failed ASSERT leaves only this helper, not the test that called it; the later steps still run.
void click(Gtk::Widget& root, const std::string& text) {
    Gtk::Widget* widget = test::findVisibleWidget(root, text);
    ASSERT_NE(widget, nullptr) << text;
    ASSERT_TRUE(test::activate(*widget)) << text;
}

// Hidden windows are skipped, so a sheet counts as closed once it is no longer visible, even if
// GTK still lists it.
Gtk::Window* windowNamed(const std::string& name) {
    for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
        if (window->get_name().raw() == name && window->get_visible()) return window;
    }
    return nullptr;
}

// The alert is recognised by its type and not by a name, so the first visible message dialog is
// returned whichever it is.
AdwMessageDialog* shownAlert() {
    for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
        if (ADW_IS_MESSAGE_DIALOG(window->gobj()) && window->get_visible()) return ADW_MESSAGE_DIALOG(window->gobj());
    }
    return nullptr;
}

TEST(StoreList, CreateEditAndDeleteAStoreThroughItsSheetsAndAlert) {
    test::SettingsWindow ui;
    ui.openSettings();
    Gtk::Widget* page = ui.findOnScreen("settings-page");
    ASSERT_NE(ui.waitFor("No stores yet. Create one to get started."), nullptr);
    test::saveScreenshot(*ui.window, "SettingsPage-empty");

    // New Store: the sheet opens empty, Create waits for a name.
    click(*page, "New Store");
    Gtk::Window* sheet = nullptr;
    // The condition assigns the pointer it tests, so sheet holds the window once the wait
    // succeeds.
    ASSERT_TRUE(ui.waitUntil([&] { return (sheet = windowNamed("new-store-sheet")) != nullptr; }));
    Gtk::Widget* create = test::findVisibleWidget(*sheet, "Create");
    ASSERT_NE(create, nullptr);
    EXPECT_FALSE(create->get_sensitive());
    // The stray spaces, the # and the last comma are deliberate: the row must later read "Work
    // Notes" and "#personal #work", so the input has to be trimmed, freed of empty tags and
    // sorted.
    typeInto(*sheet, "name-field", "  Work Notes ");
    typeInto(*sheet, "tags-field", "work, #personal,");
    EXPECT_TRUE(create->get_sensitive());
    test::saveScreenshot(*sheet, "NewStoreSheet-filled");
    ASSERT_TRUE(test::activate(*create));
    ASSERT_TRUE(ui.waitUntil([&] { return windowNamed("new-store-sheet") == nullptr; }));

    // Its row: name, offline badge while signed out, tags and count.
    ASSERT_EQ(ui.state->stores().size(), 1u);
    // A copy, because the id is still needed for the folder check after the store has been
    // deleted.
    const StoreMetadata store = ui.state->stores()[0];
    Gtk::Widget* row = ui.waitFor("store " + store.id);
    ASSERT_NE(row, nullptr);
    for (const std::string& text : {std::string("Work Notes"), std::string("Offline"), std::string("#personal #work"),
                                    StoreRowModel::infoLine(0, store.createdAt)}) {
        EXPECT_NE(test::findVisibleWidget(*row, text), nullptr) << text;
    }
    test::saveScreenshot(*ui.window, "SettingsPage-store");

    // Edit Tags from the row's menu: the sheet opens filled; Save writes the new tags.
    test::secondaryClick(*row);
    Gtk::Widget* editItem = ui.waitFor("Edit Tags");
    ASSERT_NE(editItem, nullptr);
    EXPECT_EQ(ui.findOnScreen("Sharing"), nullptr) << "nobody is signed in";
    ASSERT_TRUE(test::activate(*editItem));
    ASSERT_TRUE(ui.waitUntil([&] { return (sheet = windowNamed("edit-store-sheet")) != nullptr; }));
    auto* tags = dynamic_cast<Gtk::Editable*>(test::findWidget(*sheet, "tags-field"));
    ASSERT_NE(tags, nullptr);
    // The field shows the tags as stored, sorted and without the # that was typed.
    EXPECT_EQ(tags->get_text(), "personal, work");
    tags->set_text("work, home");
    test::saveScreenshot(*sheet, "EditStoreSheet-changed");
    click(*sheet, "Save");
    ASSERT_TRUE(ui.waitUntil([&] { return windowNamed("edit-store-sheet") == nullptr; }));
    row = ui.waitFor("store " + store.id);
    ASSERT_NE(row, nullptr);
    // Tags typed as "work, home" come back sorted here too.
    ASSERT_TRUE(ui.waitUntil([&] { return test::findVisibleWidget(*row, "#home #work") != nullptr; }));

    // Signed in, the menu offers every entry; each reads, and only Delete Store as destructive.
    ui.state->setCurrentUser(AuthUser{"user-1", "one@example.com", {}});
    test::secondaryClick(*row);
    Gtk::Widget* deleteItem = ui.waitFor("Delete Store");
    ASSERT_NE(deleteItem, nullptr);
    test::saveScreenshot(*deleteItem->get_ancestor(GTK_TYPE_POPOVER), "SettingsPage-store-menu");
    const struct {
        const char* entry;
        bool destructive;
    } entries[] = {{"Edit Tags", false}, {"Sharing", false}, {"Delete Store", true}};
    for (const auto& entry : entries) {
        Gtk::Widget* item = ui.findOnScreen(entry.entry);
        ASSERT_NE(item, nullptr) << entry.entry;
        // The helper returns its complaints as text, so an empty string means the entry passed.
        EXPECT_EQ(test::menuEntryFaults(*item, entry.destructive), "") << entry.entry;
    }

    // Delete Store asks first; Delete removes the folder and the row.
    ASSERT_TRUE(test::activate(*deleteItem));
    AdwMessageDialog* alert = nullptr;
    ASSERT_TRUE(ui.waitUntil([&] { return (alert = shownAlert()) != nullptr; }));
    EXPECT_STREQ(adw_message_dialog_get_heading(alert), "Delete Store");
    EXPECT_STREQ(adw_message_dialog_get_body(alert),
                 "Are you sure you want to delete \"Work Notes\"? This will permanently delete all items in this store.");
    test::saveScreenshot(*Glib::wrap(GTK_WINDOW(alert)), "SettingsPage-delete-alert");
    const auto folder = ui.state->storeManager()->getDataDirectory() / "stores" / store.id;
    // Without this check, a wrong path would make the folder's absence after the deletion prove
    // nothing.
    ASSERT_TRUE(std::filesystem::exists(folder));
    click(*Glib::wrap(GTK_WINDOW(alert)), "Delete");
    // The empty text marks the end of the deletion, so the folder is looked at only after it.
    ASSERT_NE(ui.waitFor("No stores yet. Create one to get started."), nullptr);
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(ui.waitUntil([] { return shownAlert() == nullptr; }));
}

}  // namespace
}  // namespace folivar
