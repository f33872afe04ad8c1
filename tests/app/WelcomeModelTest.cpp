/*
 * Checks that the welcome texts and the create-view offer follow the app list, by reading one
 * model before and after an app is installed and rescanned.
 */
#include "app/WelcomeModel.h"
#include "app/support/AppStateFixture.h"

#include <gtest/gtest.h>

namespace folivar {
namespace {

class WelcomeModelTexts : public ::testing::Test, public test::AppStateFixture {};

TEST_F(WelcomeModelTexts, OffersCreateViewOnlyWithApps) {
    auto state = startLoaded();
    WelcomeModel model(state);
    EXPECT_FALSE(model.showsCreateView());
    EXPECT_EQ(model.message(), "No apps installed");
    EXPECT_EQ(model.hint(), "Add apps to the Apps folder to get started.");

    installApp(defaultRoot(), "notes");
    main().run(state->rescanApps());
    // The model was built while no app was installed, so these checks fail if it keeps what it saw
    // at construction.
    EXPECT_TRUE(model.showsCreateView());
    EXPECT_EQ(model.message(), "Select a view from the sidebar or create a new one.");
    EXPECT_EQ(model.hint(), "");
    EXPECT_STREQ(WelcomeModel::title, "Welcome to Folivar");
}

}  // namespace
}  // namespace folivar
