// The debug section as a real widget: collapsed at first, its header shows and hides the four
// rows in order, and the values can be selected.
#include "app/settings/DebugSection.h"
#include "app/support/UiTest.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <gtkmm/label.h>
#include <gtkmm/window.h>

namespace folivar {
namespace {

using namespace std::chrono_literals;

// The labels of the section's rows, top to bottom, as they are drawn.
std::vector<std::string> visibleRowLabels(Gtk::Widget& root) {
    std::vector<std::string> found;
    // The labels are probed in the order the test expects, so the result says something about the
    // layout only because it is sorted by drawn position afterwards.
    for (const char* label : {"Build", "Relay", "Auth", "Version"}) {
        if (Gtk::Widget* widget = test::findVisibleWidget(root, label)) {
            double x = 0;
            double y = 0;
            // Maps the widget's top left corner into root's coordinates, so rows with different
            // parents can be compared by height.
            widget->translate_coordinates(root, 0, 0, x, y);
            found.push_back(std::to_string(static_cast<int>(y)) + ":" + label);
        }
    }
    // Compares the heights as numbers: as text, "104:Auth" would come before "57:Relay". std::stoi
    // stops at the colon, and the next line then cuts the prefix, leaving "Relay".
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
    for (std::string& entry : found) entry = entry.substr(entry.find(':') + 1);
    return found;
}

TEST(DebugSection, TheHeaderShowsAndHidesTheRowsInOrder) {
    test::initGtk();
    // Set before the section is built and kept until the test ends; the two local addresses
    // checked below belong to this environment.
    test::ScopedEnv environment("FOLIVAR_ENV", "local");
    Gtk::Window window;
    window.set_default_size(480, 260);
    auto* section = Gtk::make_managed<DebugSection>();
    section->set_margin(12);
    window.set_child(*section);
    window.present();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return test::findVisibleWidget(window, "Debug") != nullptr; }));

    // The header has already been found on screen, so an empty result means hidden rows and not a
    // window still waiting to be shown.
    EXPECT_TRUE(visibleRowLabels(window).empty()) << "collapsed at first";
    EXPECT_NE(test::findVisibleWidget(window, "chevron.down"), nullptr);
    test::saveScreenshot(window, "DebugSection-collapsed");

    // The text sits inside the button, so the search climbs to the ancestor that can be activated.
    // The same pointer is used again to collapse the section.
    Gtk::Widget* header = test::findVisibleWidget(window, "Debug")->get_ancestor(GTK_TYPE_BUTTON);
    ASSERT_NE(header, nullptr);
    ASSERT_TRUE(test::activate(*header));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return visibleRowLabels(window).size() == 4; }));
    EXPECT_EQ(visibleRowLabels(window), (std::vector<std::string>{"Build", "Relay", "Auth", "Version"}));
    EXPECT_NE(test::findVisibleWidget(window, "chevron.up"), nullptr);
    for (const char* value : {"ws://127.0.0.1:7070", "http://127.0.0.1:3001"}) {
        auto* label = dynamic_cast<Gtk::Label*>(test::findVisibleWidget(window, value));
        ASSERT_NE(label, nullptr) << value;
        EXPECT_TRUE(label->get_selectable()) << value;
    }
    // The wait above ends as soon as four rows are found; the loop runs on briefly before the
    // picture is taken.
    test::runMainLoopFor(300ms);
    test::saveScreenshot(window, "DebugSection-expanded");

    ASSERT_TRUE(test::activate(*header));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return visibleRowLabels(window).empty(); }));
    EXPECT_NE(test::findVisibleWidget(window, "chevron.down"), nullptr);
}

}  // namespace
}  // namespace folivar
