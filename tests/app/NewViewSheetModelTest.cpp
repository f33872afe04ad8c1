/*
 * Exercises the form that creates a view, from opening it to the new view being selected. A test
 * puts apps and stores into the state, opens the form and edits it; each edit of the store
 * expression starts an asynchronous recomputation of the candidate stores, which in turn settles
 * the write store. The helpers wait for these by counting change signals, so an edit has to go
 * through them before its candidates are checked. Creation also runs as a task on the main loop,
 * and its progress is followed through the presenter's flag, the form's own flag and the log.
 */
#include "app/NewViewSheetModel.h"
#include "app/OnCore.h"
#include "app/SidebarModel.h"
#include "app/support/AppStateFixture.h"
#include "core/storage/UserDataDirectory.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace folivar {
namespace {

// The presenter's flag as a sheet sees it.
struct Presenter : sigc::trackable {
    bool presented = true;
    void set(bool value) { presented = value; }
};

class NewViewSheetModelTest : public ::testing::Test, public test::AppStateFixture {
protected:
    std::shared_ptr<AppState> startWithApps(std::initializer_list<const char*> appIds) {
        // Apps are installed before loading, so the state already lists them when the form is
        // opened.
        for (const char* id : appIds) installApp(defaultRoot(), id);
        return startLoaded();
    }

    StoreMetadata createStore(AppState& state, const std::string& name, std::set<std::string> tags = {}) {
        return main().run(onCore(main().coreExecutor(), state.storeManager()->createStore(name, std::move(tags), false)));
    }

    std::shared_ptr<NewViewSheetModel> openSheet(std::shared_ptr<AppState> state) {
        auto sheet = NewViewSheetModel::create(std::move(state), sigc::mem_fun(presenter, &Presenter::set));
        // Connected before appear() is called, so that a change raised during that call is counted
        // as well.
        sheet->changed().connect([this] { ++changes; });
        // Choosing the first app is one change, the arrival of the candidates another.
        expectRecompute([&] { sheet->appear(); }, sheet->apps().empty() ? 1 : 2);
        return sheet;
    }

    // Runs `action`, then the main actor until the candidates it asked for have been recomputed.
    void expectRecompute(const std::function<void()>& action, int recomputations = 1) {
        // The count is read before the action because a change may be raised while the action
        // runs. With 2 counted so far and 2 expected, the wait ends at 4 or more; extra changes
        // are accepted.
        const int before = changes;
        action();
        // A failed assertion leaves this helper but not the test that called it, so the checks
        // after the call still run.
        ASSERT_TRUE(main().runUntil([&] { return changes >= before + recomputations; }))
            << "the candidates were not recomputed";
    }

    void typeSelection(NewViewSheetModel& sheet, const std::string& expression) {
        // One change for the text itself, one when its candidates arrive.
        expectRecompute([&] { sheet.setStoreSelection(expression); }, 2);
    }

    static std::vector<std::string> namesOf(const std::vector<StoreMetadata>& stores) {
        std::vector<std::string> names;
        for (const auto& store : stores) names.push_back(store.name);
        return names;
    }

    // The creation ran to its end once the sheet asked to close.
    void runCreation(NewViewSheetModel& sheet) {
        sheet.createView();
        ASSERT_TRUE(main().runUntil([&] { return !presenter.presented; })) << "the sheet did not close";
    }

    std::vector<std::string> sheetLinesSince(std::size_t first) {
        // The caller notes the log's length beforehand and passes it as the start, so lines from
        // earlier steps or earlier cases are left out. Lines from other components are dropped by
        // their prefix.
        const auto lines = log().lines();
        std::vector<std::string> sheetLines;
        std::copy_if(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end(), std::back_inserter(sheetLines),
                     [](const std::string& line) { return line.starts_with("[NewViewSheet] "); });
        return sheetLines;
    }

    Presenter presenter;
    int changes = 0;
};

TEST_F(NewViewSheetModelTest, OpensWithTheFirstAppAndTheOnlyStoreChosen) {
    auto state = startWithApps({"notes", "tasks"});
    auto only = createStore(*state, "Work");
    auto sheet = openSheet(state);

    EXPECT_EQ(sheet->selectedAppId(), state->apps().front().id);
    EXPECT_EQ(sheet->storeSelection(), "*");
    EXPECT_EQ(namesOf(sheet->availableStores()), std::vector<std::string>{"Work"});
    // Nothing in the test picked this store: with a single candidate the form chooses it by
    // itself. The name is then the last thing missing.
    EXPECT_EQ(sheet->writeStoreId(), only.id);
    EXPECT_FALSE(sheet->canCreate()) << "no name yet";
    sheet->setName("Mine");
    EXPECT_TRUE(sheet->createEnabled());
}

TEST_F(NewViewSheetModelTest, WithoutAppsNothingIsChosenAndCreateStaysOff) {
    auto state = startLoaded();
    createStore(*state, "Work");
    auto sheet = openSheet(state);
    EXPECT_TRUE(sheet->apps().empty());
    // The candidates still arrive without an app, so the missing app is what keeps creation off
    // once a name is set.
    EXPECT_EQ(sheet->selectedAppId(), std::nullopt);
    sheet->setName("Mine");
    EXPECT_FALSE(sheet->canCreate());

    // Without an app the creation does not start.
    sheet->createView();
    EXPECT_FALSE(sheet->isCreating());
    EXPECT_EQ(test::countLinesStartingWith(log(), "[NewViewSheet] "), 0);
}

TEST_F(NewViewSheetModelTest, CandidatesFollowTheExpressionInRegistryOrder) {
    auto state = startWithApps({"notes"});
    auto work = createStore(*state, "Work", {"work"});
    createStore(*state, "Home", {"home"});
    auto both = createStore(*state, "Both", {"work", "home"});
    auto sheet = openSheet(state);
    // The full list is taken from the form and used as the reference order, so the test does not
    // assume in which order the registry returns its stores.
    const auto all = namesOf(sheet->availableStores());
    ASSERT_EQ(all.size(), 3u) << "every store but the system store";

    // Builds an expected result by filtering the reference list. For Work and Both it keeps those
    // two in whatever order they have there, and not in the order they are written in the call.
    auto inRegistryOrder = [&](std::set<std::string> names) {
        std::vector<std::string> ordered;
        std::copy_if(all.begin(), all.end(), std::back_inserter(ordered), [&](auto& n) { return names.contains(n); });
        return ordered;
    };
    struct Case {
        std::string expression;
        std::vector<std::string> expected;
    };
    // The table separates three outcomes: a match narrows the list, a valid expression without a
    // match empties it, and an empty or unparsable one offers everything. So \"#nobody\" gives no
    // store, while \"work\" without the hash gives all three.
    const std::vector<Case> cases{
        {"#work", inRegistryOrder({"Work", "Both"})},
        {"", all},
        {" \t#home\t ", inRegistryOrder({"Home", "Both"})},
        {"#nobody", {}},
        // Ids come back from the evaluation sorted; the list keeps the registry's order.
        {"store:" + both.id + "|store:" + work.id, inRegistryOrder({"Work", "Both"})},
        {"*", all},
        // Not an expression: every store is offered and no error is shown.
        {"work", all},
        {"#work|store:", all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("expression '" + c.expression + "'");
        typeSelection(*sheet, c.expression);
        EXPECT_EQ(namesOf(sheet->availableStores()), c.expected);
    }
}

TEST_F(NewViewSheetModelTest, WriteStoreStaysAmongTheCandidates) {
    auto state = startWithApps({"notes"});
    auto first = createStore(*state, "First", {"work"});
    auto second = createStore(*state, "Second", {"work"});
    auto third = createStore(*state, "Third", {"home"});
    auto sheet = openSheet(state);
    sheet->setName("Mine");
    // Automatic choice needs exactly one candidate; First, Second and Third all match the initial
    // expression.
    EXPECT_EQ(sheet->writeStoreId(), std::nullopt) << "three candidates: the user chooses";
    EXPECT_FALSE(sheet->canCreate());

    sheet->setWriteStoreId(second.id);
    EXPECT_TRUE(sheet->canCreate());
    // First and Second carry this tag, so the list shrinks from three to two while the chosen
    // Second remains valid and is kept.
    typeSelection(*sheet, "#work");
    EXPECT_EQ(sheet->writeStoreId(), second.id) << "still a candidate";

    typeSelection(*sheet, "#home");
    EXPECT_EQ(sheet->writeStoreId(), third.id) << "the choice dropped out and one candidate remains";

    // With no candidate left, the write store has to be cleared; otherwise the form could create a
    // view that writes to a store outside its own selection.
    typeSelection(*sheet, "#nobody");
    EXPECT_TRUE(sheet->availableStores().empty());
    EXPECT_EQ(sheet->writeStoreId(), std::nullopt);
    EXPECT_FALSE(sheet->canCreate());

    typeSelection(*sheet, "#work");
    // The earlier choice of Second is not remembered: once dropped, it does not come back when the
    // store is a candidate again.
    EXPECT_EQ(sheet->writeStoreId(), std::nullopt) << "two candidates again: no automatic choice";
    sheet->setWriteStoreId(first.id);
    EXPECT_TRUE(sheet->canCreate());
}

// Recomputations read the expression when their store list arrives, so quick typing converges
// on the last text even though earlier tasks still run.
TEST_F(NewViewSheetModelTest, QuickEditsConvergeOnTheLastExpression) {
    auto state = startWithApps({"notes"});
    createStore(*state, "Work", {"work"});
    createStore(*state, "Home", {"home"});
    auto sheet = openSheet(state);
    // Three edits are made without running the loop in between, so three recomputations are
    // pending together. The wait covers 3 text changes plus 3 arrivals; stopping earlier could
    // check the list before the last one landed.
    expectRecompute(
        [&] {
            sheet->setStoreSelection("#work");
            sheet->setStoreSelection("#wo");
            sheet->setStoreSelection("#home");
        },
        3 + 3);
    // A result tied to an earlier text would show here as Work for \"#work\" or as an empty list
    // for \"#wo\".
    EXPECT_EQ(namesOf(sheet->availableStores()), std::vector<std::string>{"Home"});
}

TEST_F(NewViewSheetModelTest, CreateNeedsATrimmedNameAnAppAndAWriteStore) {
    auto state = startWithApps({"notes"});
    auto store = createStore(*state, "Work");
    auto sheet = openSheet(state);
    struct Case {
        std::string name;
        bool withApp;
        bool withStore;
        bool expected;
    };
    // Starts from a complete form and then takes away one requirement at a time. The no-break
    // space and the em space take several bytes in UTF-8, so trimming has to work on characters
    // and not on single bytes.
    const std::vector<Case> cases{
        {"Mine", true, true, true},
        {"", true, true, false},
        {"   ", true, true, false},
        {"\t \u00a0\u2003", true, true, false},  // tab, no-break space, em space
        {"\n", true, true, true},                // line breaks are not blanks
        {"  Mine  ", true, true, true},
        {"Mine", false, true, false},
        {"Mine", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("name '" + c.name + "'");
        // All three inputs are set in each pass, so no value carries over from the case before.
        // Clearing the write store by hand must hold even though a single candidate exists.
        sheet->setName(c.name);
        sheet->setSelectedAppId(c.withApp ? std::optional<std::string>("notes") : std::nullopt);
        sheet->setWriteStoreId(c.withStore ? std::optional(store.id) : std::nullopt);
        EXPECT_EQ(sheet->canCreate(), c.expected);
        EXPECT_EQ(sheet->createEnabled(), c.expected);
    }
}

TEST_F(NewViewSheetModelTest, CreatesAnnouncesSelectsAndCloses) {
    auto state = startWithApps({"notes"});
    auto store = createStore(*state, "Work", {"work"});
    SidebarModel sidebar(state);
    struct Case {
        std::string name;
        std::string expression;
        std::string storedName;
        std::string storedExpression;
        // The name as a log line writes it: control characters escaped.
        std::string loggedName;
    };
    const std::vector<Case> cases{
        {"  Work notes\t", " #work ", "Work notes", "#work", "  Work notes\\t"},
        // An expression that does not parse is kept as typed.
        {"Odd", "plain words", "Odd", "plain words", "Odd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("view '" + c.name + "'");
        // The previous pass ended with the form closed. Without this reset, the wait for closing
        // below would succeed at once in the second pass.
        presenter.presented = true;
        // Settings are opened first so that their closing on selection can be observed.
        state->setShowSettings(true);
        std::vector<std::string> announced;
        auto stores = state->storeManager();
        auto listen = [&, stores] {
            // The listener records change keys of the system store, where the new view's record is
            // expected to be announced. It refers to a vector local to this pass and is therefore
            // removed before the pass ends.
            StoreManager::ChangeListener listener = [&](std::string, std::string key) -> Task<void> {
                announced.push_back(key);
                co_return;
            };
            return stores->addChangeListener(StoreManager::systemStoreId, listener);
        };
        const std::string listenerId = main().run(onCore(main().coreExecutor(), listen));
        // Taken anew in each pass because the views of earlier passes remain: with one default
        // view, the count goes from 1 to 2 and then from 2 to 3.
        const std::size_t viewsBefore = state->views().size();
        auto sheet = openSheet(state);
        sheet->setName(c.name);
        typeSelection(*sheet, c.expression);
        // Set after the candidates have arrived, since a recomputation may replace or clear the
        // write store.
        sheet->setWriteStoreId(store.id);
        const std::size_t linesBefore = log().lines().size();

        sheet->createView();
        // createView returns while the creation is still pending, and the button is off from that
        // moment, which keeps a second click from starting another one.
        EXPECT_TRUE(sheet->isCreating());
        EXPECT_FALSE(sheet->createEnabled());
        ASSERT_TRUE(main().runUntil([&] { return !presenter.presented; })) << "the sheet did not close";

        ASSERT_EQ(state->views().size(), viewsBefore + 1);
        const ViewConfiguration& created = state->views().back();
        EXPECT_EQ(created.name, c.storedName);
        EXPECT_EQ(created.appId, "notes");
        EXPECT_EQ(created.stores, c.storedExpression);
        EXPECT_EQ(created.writeStoreId, store.id);
        EXPECT_TRUE(created.config.empty());
        EXPECT_EQ(state->selectedViewId(), created.id);
        EXPECT_FALSE(state->showSettings()) << "selecting the new view closes the settings page";
        EXPECT_TRUE(std::find(announced.begin(), announced.end(), "view:" + created.id) != announced.end());
        // The whole sequence is compared, so an added, missing or reordered line fails. The first
        // line logs the name before trimming, while the stored name is trimmed.
        const std::vector<std::string> expected{
            "[NewViewSheet] Creating view: " + c.loggedName + " for app notes",
            "[NewViewSheet] View created: " + created.id,
            "[NewViewSheet] Views refreshed, count: " + std::to_string(viewsBefore + 1),
            "[NewViewSheet] Selected view: " + created.id,
        };
        EXPECT_EQ(sheetLinesSince(linesBefore), expected) << "no sync engine: no push line";
        auto unlisten = [stores, listenerId] { stores->removeChangeListener(StoreManager::systemStoreId, listenerId); };
        main().run(onCore(main().coreExecutor(), unlisten));
    }
}

// Cancel only closes; a creation already running still ends by selecting its view and closing.
TEST_F(NewViewSheetModelTest, CancelClosesAndLeavesARunningCreationToFinish) {
    auto state = startWithApps({"notes"});
    createStore(*state, "Work");
    auto sheet = openSheet(state);
    sheet->cancel();
    EXPECT_FALSE(presenter.presented);
    // Cancelling an untouched form adds no view to the one made at startup.
    EXPECT_TRUE(state->views().size() == 1) << "only the default view";

    presenter.presented = true;
    sheet->setName("Late");
    sheet->createView();
    sheet->cancel();
    EXPECT_FALSE(presenter.presented);
    // The presenter's flag is already false after the cancel and cannot tell when the creation
    // ends, so the log line for the selection is awaited instead.
    ASSERT_TRUE(main().runUntil([&] { return test::countLinesStartingWith(log(), "[NewViewSheet] Selected view: ") == 1; }));
    EXPECT_EQ(state->views().back().name, "Late");
    EXPECT_EQ(state->selectedViewId(), state->views().back().id);
    EXPECT_FALSE(presenter.presented);
}

// The sheet's model outlives its presenter: the welcome screen goes when the new view is
// selected, and closing the sheet then must not reach it.
TEST_F(NewViewSheetModelTest, FinishesAfterThePresenterIsGone) {
    auto state = startWithApps({"notes"});
    createStore(*state, "Work");
    auto gone = std::make_unique<Presenter>();
    // Created directly and not through openSheet, because this presenter has to be destroyed
    // during the test. For the same reason the app is chosen by hand, as appear() is not called.
    auto sheet = NewViewSheetModel::create(state, sigc::mem_fun(*gone, &Presenter::set));
    sheet->setName("Orphaned");
    sheet->setSelectedAppId("notes");
    sheet->createView();
    // Presenter is trackable, so libsigc++ disconnects the slot when it is destroyed. The later
    // request to close then calls nothing instead of a dead object.
    gone.reset();
    // After the reset below the test holds just a weak reference, so the running creation must
    // itself keep the form alive until it finishes, and must then drop it.
    std::weak_ptr<NewViewSheetModel> weakSheet = sheet;
    sheet.reset();
    ASSERT_TRUE(main().runUntil([&] { return test::countLinesStartingWith(log(), "[NewViewSheet] Selected view: ") == 1; }));
    EXPECT_EQ(state->views().back().name, "Orphaned");
    EXPECT_TRUE(main().runUntil([&] { return weakSheet.expired(); })) << "the task let go of the form";
}

TEST_F(NewViewSheetModelTest, FailedCreationKeepsTheFormOpen) {
    auto state = startWithApps({"notes"});
    auto store = createStore(*state, "Work");
    const auto selected = state->selectedViewId();
    auto sheet = openSheet(state);
    sheet->setName("Refused");
    ASSERT_TRUE(sheet->canCreate());
    // The system store's index refuses every row, so the record cannot be written.
    auto index = UserDataDirectory::getDataDirectory(std::nullopt, defaultRoot()) / "stores" /
                 StoreManager::systemStoreId / "index.sqlite";
    ASSERT_TRUE(std::filesystem::exists(index)) << index;
    // The trigger aborts each insert into the table, which makes the write fail inside SQLite
    // itself. The temporary connection closes at the end of this statement, and the trigger stays
    // in the file.
    SQLite::Database(index.string(), SQLite::OPEN_READWRITE)
        .exec("CREATE TRIGGER refuse BEFORE INSERT ON objects BEGIN SELECT RAISE(ABORT, 'refused'); END;");

    sheet->createView();
    // Waits on the form's own flag because a failed creation leaves the presenter's flag
    // unchanged.
    ASSERT_TRUE(main().runUntil([&] { return !sheet->isCreating(); }));
    EXPECT_TRUE(log().containsFragment("[NewViewSheet] Failed to create view: "));
    EXPECT_EQ(test::countLinesStartingWith(log(), "[NewViewSheet] View created"), 0);
    EXPECT_TRUE(presenter.presented);
    EXPECT_TRUE(sheet->createEnabled());
    EXPECT_EQ(sheet->name(), "Refused");
    EXPECT_EQ(sheet->writeStoreId(), store.id);
    // No partial result may remain: the default view is still the single one and the selection is
    // as before.
    EXPECT_EQ(state->views().size(), 1u);
    EXPECT_EQ(state->selectedViewId(), selected);
}

// Without a session there is nothing to list or create with; the form stays as it was.
TEST_F(NewViewSheetModelTest, WithoutASessionNothingHappens) {
    installApp(defaultRoot(), "notes");
    auto platformDatabase = UserDataDirectory::getDataDirectory(std::nullopt, defaultRoot()) / "platform.sqlite";
    // Must happen before the state loads: SQLite cannot open a directory as a database, which
    // leaves the state without a view manager.
    std::filesystem::create_directories(platformDatabase);  // a folder where the database file belongs
    auto state = startLoaded();
    ASSERT_EQ(state->viewManager(), nullptr);

    // openSheet is avoided here because it would wait for candidates that do not arrive without a
    // session.
    auto sheet = NewViewSheetModel::create(state, sigc::mem_fun(presenter, &Presenter::set));
    sheet->appear();
    sheet->setName("Mine");
    // The absence of a change cannot be awaited, so the loop gets a fixed time in which a wrong
    // result could appear.
    main().runFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(sheet->availableStores().empty());
    sheet->createView();
    EXPECT_TRUE(main().runUntil([&] { return !sheet->isCreating(); }));
    EXPECT_TRUE(presenter.presented);
    EXPECT_EQ(test::countLinesStartingWith(log(), "[NewViewSheet] "), 1) << "only the start is logged";
}

}  // namespace
}  // namespace folivar
