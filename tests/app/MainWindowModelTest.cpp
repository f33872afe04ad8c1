/*
 * Checks the main window's title and its choice of what fills the detail area. The model reads the
 * shared application state at each call, so the tests change the state and ask again without
 * building a new model. Settings take precedence over a selection, and a selection over the
 * welcome page.
 */
#include "app/MainWindowModel.h"
#include "app/support/AppStateFixture.h"

#include <gtest/gtest.h>

namespace folivar {
namespace {

TEST(MainWindowModelTitle, NamesTheInstanceOnlyWhenThereIsOne) {
    EXPECT_EQ(MainWindowModel::windowTitle(""), "Folivar");
    EXPECT_EQ(MainWindowModel::windowTitle("2"), "Folivar (Instance 2)");
}

class MainWindowModelDetail : public ::testing::Test, public test::AppStateFixture {};

TEST_F(MainWindowModelDetail, SettingsWinOverASelectedViewAndWelcomeFillsTheRest) {
    installApp(defaultRoot(), "notes");
    auto state = startLoaded();
    ASSERT_TRUE(state->selectedViewId());
    const std::string viewId = *state->selectedViewId();
    MainWindowModel model(state);

    struct Case {
        bool showSettings;
        std::optional<std::string> selection;
        MainWindowModel::Detail expected;
    };
    // The table crosses both settings values with an empty and a valid selection, then adds an
    // unknown id. For example, true with viewId gives settings, while false with the same id gives
    // content.
    const Case cases[] = {
        {false, std::nullopt, MainWindowModel::Detail::welcome},
        {false, viewId, MainWindowModel::Detail::content},
        {true, std::nullopt, MainWindowModel::Detail::settings},
        {true, viewId, MainWindowModel::Detail::settings},
        // A selected id that names no view still goes to the content screen, which says so.
        {false, std::string("missing"), MainWindowModel::Detail::content},
    };
    for (const Case& c : cases) {
        // The selection is set before the flag, so the case's own settings value stands whatever a
        // selection change does to it.
        state->setSelectedViewId(c.selection);
        state->setShowSettings(c.showSettings);
        EXPECT_EQ(model.detail(), c.expected) << c.showSettings << " " << c.selection.value_or("none");
    }
}

TEST_F(MainWindowModelDetail, MergePromptWaitsForLoading) {
    auto state = startLoaded();
    MainWindowModel model(state);
    EXPECT_FALSE(model.presentsMergePrompt());
    state->setShowMergePrompt(true);
    EXPECT_TRUE(model.presentsMergePrompt());
    // The request flag is still set here; the prompt is hidden because it needs both the request
    // and a loaded state.
    state->setIsLoaded(false);
    EXPECT_FALSE(model.presentsMergePrompt());
}

}  // namespace
}  // namespace folivar
