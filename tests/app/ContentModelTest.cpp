/*
 * Checks how a view id is turned into the page shown for it. Resolution goes from the view to its
 * app and on to the app's bundle path, and a gap at any of these three steps gives an empty
 * result. Each test builds its state through the fixture, then calls resolve directly on that
 * state. The lookup uses the state as it stands at the call, so an app installed later is found
 * once the state has rescanned.
 */
#include "app/ContentModel.h"
#include "app/OnCore.h"
#include "app/support/AppStateFixture.h"

#include <gtest/gtest.h>

namespace folivar {
namespace {

class ContentModelResolve : public ::testing::Test, public test::AppStateFixture {
protected:
    ViewConfiguration createView(AppState& state, const std::string& appId, const std::string& name) {
        auto view = main().run(onCore(main().coreExecutor(), state.viewManager()->createView(appId, name, "*", std::nullopt, {})));
        main().run(state.refreshViews());
        return view;
    }
};

TEST_F(ContentModelResolve, InstalledAppGivesItsEntryPage) {
    installApp(defaultRoot(), "notes");
    auto state = startLoaded();
    const ViewConfiguration& view = state->views().front();

    auto page = ContentModel::resolve(*state, view.id);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->view.id, view.id);
    EXPECT_EQ(page->entryURL, *state->apps().front().bundlePath / "index.html");
    EXPECT_TRUE(std::filesystem::exists(page->entryURL));
}

TEST_F(ContentModelResolve, MissingViewAppOrBundlePathIsNotFound) {
    installApp(defaultRoot(), "notes");
    auto state = startLoaded();
    // The id is copied because createView below refreshes the view list, which could invalidate a
    // reference into it.
    const std::string notesView = state->views().front().id;
    const std::string orphanView = createView(*state, "gone", "Orphan").id;

    EXPECT_FALSE(ContentModel::resolve(*state, "no-such-view"));
    EXPECT_FALSE(ContentModel::resolve(*state, orphanView));
    // Works on a copy of the app list and hands it back through setApps, so the app stays listed
    // and just its path is missing.
    auto apps = state->apps();
    apps.front().bundlePath.reset();
    state->setApps(apps);
    EXPECT_FALSE(ContentModel::resolve(*state, notesView));
}

TEST_F(ContentModelResolve, InstallingTheAppRecoversWithoutANewSelection) {
    auto state = startLoaded();
    const std::string viewId = createView(*state, "later", "Later").id;
    state->setSelectedViewId(viewId);
    ASSERT_FALSE(ContentModel::resolve(*state, viewId));

    installApp(defaultRoot(), "later");
    // The rescan brings the new bundle into the state's app list; the selected id is left alone,
    // and the same id then resolves.
    main().run(state->rescanApps());
    auto page = ContentModel::resolve(*state, viewId);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->entryURL.filename(), "index.html");
    EXPECT_EQ(state->selectedViewId(), viewId);
}

}  // namespace
}  // namespace folivar
