/*
 * Opens the settings page in a real window and checks that its title and four sections sit one
 * below the other, by comparing where their top edges fall on the page.
 */
#include "SettingsWindow.h"
#include "app/support/UiTest.h"

#include <gtest/gtest.h>

namespace folivar {
namespace {

TEST(SettingsPage, OpensFromTheSidebarWithItsSectionsInOrder) {
    test::SettingsWindow ui;
    ui.openSettings();
    EXPECT_TRUE(ui.state->showSettings());

    // Title, app browser, stores, account and debug sections, top to bottom.
    Gtk::Widget* page = ui.findOnScreen("settings-page");
    ASSERT_NE(page, nullptr);
    // The y values read below mean nothing until the page has been laid out and has a height.
    ASSERT_TRUE(ui.waitUntil([&] { return page->get_height() > 0; }));
    std::vector<int> tops;
    for (const char* name : {"Settings", "apps-card", "stores-section", "account-section", "debug-section"}) {
        Gtk::Widget* widget = test::findVisibleWidget(*page, name);
        ASSERT_NE(widget, nullptr) << name;
        double x = 0;
        double y = 0;
        ASSERT_TRUE(widget->translate_coordinates(*page, 0, 0, x, y));
        tops.push_back(static_cast<int>(y));
    }
    // is_sorted alone accepts equal neighbours, so adjacent_find rejects ties: tops of 0, 40, 90
    // pass and 0, 40, 40 fail.
    EXPECT_TRUE(std::is_sorted(tops.begin(), tops.end()) && std::adjacent_find(tops.begin(), tops.end()) == tops.end())
        << ::testing::PrintToString(tops);
    test::saveScreenshot(*ui.window, "SettingsPage-open");
}

}  // namespace
}  // namespace folivar
