/*
 * Drives a SubscriptionManager over real stores in a temporary folder and checks what it hands to
 * its update callback. A test subscribes, changes a store, notifies the manager and then takes the
 * updates recorded meanwhile; a notification returns only after its deliveries are over, so the
 * list is complete by then. Store and manager are told separately, which lets a test notify
 * without writing or write without notifying. The middle tests tell subscriptions apart by page
 * document as well as by id, and the last ones compare delivered results with a fresh scan of the
 * same stores.
 */
#include "core/subscriptions/SubscriptionManager.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <SQLiteCpp/Database.h>

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace folivar {
namespace {

using test::LogCapture;
using test::TempDir;

// (store, key) pairs of a result, enough to check membership and order.
using Rows = std::vector<std::pair<std::string, std::string>>;

// Values are left out here, so a test that cares about one compares it separately.
Rows rowsOf(const std::vector<SubscriptionUpdate::Result>& results) {
    Rows rows;
    for (const auto& result : results) rows.emplace_back(result.storeId, result.key);
    return rows;
}

// The order of the members matters: the manager is built from `storeManager`, which is built from
// the path of `root`, and destruction runs the other way, so the folder object goes after both.
struct SubscriptionFixture : ::testing::Test {
    TempDir root;
    std::shared_ptr<StoreManager> storeManager = std::make_shared<StoreManager>(root.path());
    SubscriptionManager subscriptions{storeManager};
    std::vector<SubscriptionUpdate> updates;

    // A test that sets a callback of its own replaces this one, and `updates` then stays empty.
    void SetUp() override { record(); }

    // Sends every update into `updates`.
    void record() {
        // The body never suspends, so an update is in the list before the manager goes on to the
        // next one.
        subscriptions.setOnUpdate([this](SubscriptionUpdate update) -> Task<void> {
            updates.push_back(std::move(update));
            co_return;
        });
    }

    // Gives back the generated id, which is what the other helpers take; the name is not used
    // again.
    std::string createStore(const std::string& name) {
        return runSync(storeManager->createStore(name, {}, false)).id;
    }

    // Returns the first result to the caller. That result does not pass through the callback, so
    // `take()` after a subscribe and one write holds the updates of the write alone.
    std::vector<SubscriptionUpdate::Result> subscribe(const std::string& id, std::vector<std::string> storeIds,
                                                      ScanQuery query = {}) {
        return runSync(subscriptions.subscribe(id, std::move(storeIds), std::move(query)));
    }

    // A page write as the bridge performs it: the store write, then the notification.
    void write(const std::string& storeId, const std::string& key, JSONValue value) {
        // A failed ASSERT leaves this helper only, and the test that called it goes on.
        auto store = runSync(storeManager->getStore(storeId));
        ASSERT_TRUE(store);
        runSync(store->set(key, std::move(value)));
        // The re-run reads the store, so the notification has to come after the write has
        // returned; the other way round the update would carry the old rows.
        runSync(subscriptions.notifyWrite(storeId, key));
    }

    // May be called for a key that is not there: the random test below picks its keys without
    // looking.
    void remove(const std::string& storeId, const std::string& key) {
        auto store = runSync(storeManager->getStore(storeId));
        ASSERT_TRUE(store);
        runSync(store->delete_(key));
        runSync(subscriptions.notifyDelete(storeId, key));
    }

    // The updates received since the last call.
    std::vector<SubscriptionUpdate> take() { return std::exchange(updates, {}); }
};

// The flag serves the filter tests, and it also tells a rewritten key from its old value when the
// rows are otherwise the same.
JSONValue task(bool done) { return JSONObject{{"done", done}}; }

// Two subscriptions on one store, one with a prefix and one without, so that each write shows by
// the number of updates which of them it matched.
TEST_F(SubscriptionFixture, EveryMatchingWriteIsFollowedByOneFullUpdate) {
    const auto a = createStore("A");
    const auto b = createStore("B");
    // Written before anything is subscribed: it causes no update and shows up in the first result
    // instead.
    write(a, "task:0", task(false));
    EXPECT_EQ(rowsOf(subscribe("tasks", {a}, ScanQuery{"task:", std::nullopt})), (Rows{{a, "task:0"}}));
    subscribe("everything", {a});

    write(a, "task:1", task(false));
    auto received = take();
    ASSERT_EQ(received.size(), 2u);
    // Both results hold the same rows because only "task:" keys exist so far, so this loop does
    // not depend on the order of delivery.
    for (const auto& update : received) {
        SCOPED_TRACE(update.subscriptionId);
        EXPECT_EQ(rowsOf(*update.results), (Rows{{a, "task:0"}, {a, "task:1"}}));
    }

    // Outside the prefix: only the subscription without one is re-run.
    write(a, "note:1", JSONObject{{"text", "x"}});
    received = take();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].subscriptionId, "everything");
    EXPECT_EQ(rowsOf(*received[0].results), (Rows{{a, "note:1"}, {a, "task:0"}, {a, "task:1"}}));

    // A store no subscription names: nothing.
    write(b, "task:1", task(false));
    EXPECT_TRUE(take().empty());

    // An internal key still triggers the re-run but stays out of the result.
    write(a, "_hidden", task(false));
    received = take();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(rowsOf(*received[0].results), (Rows{{a, "note:1"}, {a, "task:0"}, {a, "task:1"}}));

    // A delete is followed by an update without the key.
    remove(a, "task:0");
    received = take();
    ASSERT_EQ(received.size(), 2u);
    // Sorted by id, [0] is "everything" and [1] is "tasks", whichever was delivered first.
    std::sort(received.begin(), received.end(),
              [](const auto& x, const auto& y) { return x.subscriptionId < y.subscriptionId; });
    EXPECT_EQ(rowsOf(*received[0].results), (Rows{{a, "note:1"}, {a, "task:1"}}));
    EXPECT_EQ(rowsOf(*received[1].results), (Rows{{a, "task:1"}}));

    // An unchanged result is sent again.
    runSync(subscriptions.notifyWrite(a, "task:1"));
    EXPECT_EQ(take().size(), 2u);
}

// An update carries the whole new result and no list of removals, so a key that stops passing the
// filter shows only by being absent.
TEST_F(SubscriptionFixture, FilterRerunDropsAKeyWhoseNewValueFailsIt) {
    const auto a = createStore("A");
    write(a, "task:1", task(false));
    write(a, "task:2", task(false));
    subscribe("open", {a}, ScanQuery{"task:", JSONObject{{"done", false}}});

    write(a, "task:1", task(true));
    auto received = take();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(rowsOf(*received[0].results), (Rows{{a, "task:2"}}));
    EXPECT_EQ((*received[0].results)[0].value, task(false));

    // The filter plays no part in matching: a write it excludes still re-runs the query.
    write(a, "task:3", task(true));
    received = take();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(rowsOf(*received[0].results), (Rows{{a, "task:2"}}));
}

TEST_F(SubscriptionFixture, ResultsKeepTheSubscriptionsStoreOrderThenKeyOrder) {
    const auto a = createStore("A");
    const auto b = createStore("B");
    // Written out of order on purpose. Keys compare as text, so "k10" comes between "k1" and "k2".
    for (const auto& key : {"k2", "k10", "k1"}) {
        write(a, key, task(false));
        write(b, key, task(true));
    }
    const Rows expected = {{b, "k1"}, {b, "k10"}, {b, "k2"}, {a, "k1"}, {a, "k10"}, {a, "k2"}};
    // "missing" names no store: it adds no rows and does not make the subscription fail. Store b
    // comes first because the subscription lists it first, though a was created earlier.
    EXPECT_EQ(rowsOf(subscribe("s", {b, "missing", a})), expected);

    write(a, "k10", task(true));
    auto received = take();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].subscriptionId, "s");
    EXPECT_EQ(rowsOf(*received[0].results), expected);
    // Index 4 is {a, "k10"}: the three rows of b take 0 to 2 and a's "k1" takes 3. The new value
    // appears without moving the row.
    EXPECT_EQ((*received[0].results)[4].value, task(true));
}

// The second subscribe replaces the first one entirely, its stores included; the two are not
// merged.
TEST_F(SubscriptionFixture, SubscribingTwiceWithOneIdKeepsTheSecond) {
    const auto a = createStore("A");
    const auto b = createStore("B");
    subscribe("s", {a});
    subscribe("s", {b});
    EXPECT_EQ(subscriptions.activeSubscriptionIds(), std::vector<std::string>{"s"});

    // Store a belonged to the replaced registration only, so silence here shows that nothing of it
    // is left.
    write(a, "k", task(false));
    EXPECT_TRUE(take().empty());
    write(b, "k", task(false));
    auto received = take();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(rowsOf(*received[0].results), (Rows{{b, "k"}}));

    subscriptions.unsubscribe("s");
    // An id that was never subscribed is accepted and changes nothing.
    subscriptions.unsubscribe("never-used");
    write(b, "k", task(true));
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(subscriptions.activeSubscriptionIds().empty());
}

TEST_F(SubscriptionFixture, NothingIsDeliveredAfterCleanup) {
    const auto a = createStore("A");
    subscribe("s", {a});
    LogCapture logs;
    // Cleanup takes away the subscriptions and the callback alike; the two halves of this test
    // check one each.
    subscriptions.cleanup();
    EXPECT_TRUE(logs.contains("[SubscriptionManager] Cleaned up all subscriptions"));
    EXPECT_TRUE(subscriptions.activeSubscriptionIds().empty());

    write(a, "k", task(false));
    EXPECT_TRUE(take().empty());

    // A new subscription after cleanup has no callback to go to until one is set again.
    subscribe("s", {a});
    write(a, "k", task(true));
    EXPECT_TRUE(take().empty());
    record();
    write(a, "k", task(false));
    // The subscription made while no callback was set is still registered, so setting one is
    // enough. The write made in between is not delivered late, hence one update and not two.
    EXPECT_EQ(take().size(), 1u);
}

TEST_F(SubscriptionFixture, CleanupDuringANotificationStopsTheRemainingUpdates) {
    const auto a = createStore("A");
    subscribe("s1", {a});
    subscribe("s2", {a});
    int calls = 0;
    subscriptions.setOnUpdate([&](SubscriptionUpdate) -> Task<void> {
        ++calls;
        // Runs inside the first delivery, when the same write has matched both subscriptions but
        // the second has not had its turn.
        subscriptions.cleanup();
        co_return;
    });
    write(a, "k", task(false));
    EXPECT_EQ(calls, 1);
}

TEST_F(SubscriptionFixture, EachUpdateIsAwaitedBeforeTheNextAndBeforeReturning) {
    const auto a = createStore("A");
    subscribe("s1", {a});
    subscribe("s2", {a});
    std::vector<std::string> events;
    subscriptions.setOnUpdate([&](SubscriptionUpdate update) -> Task<void> {
        events.push_back("begin " + update.subscriptionId);
        // The wait gives the coroutine a real suspension. A manager that did not await the
        // callback would go on during it, and "begin s2" would land before "end s1".
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await timer.async_wait(boost::asio::use_awaitable);
        events.push_back("end " + update.subscriptionId);
    });
    write(a, "k", task(false));
    // "end s2" being there as soon as `write` returns shows that the notification waited for the
    // last delivery too.
    EXPECT_EQ(events, (std::vector<std::string>{"begin s1", "end s1", "begin s2", "end s2"}));
}

TEST_F(SubscriptionFixture, SubscriptionsAddedDuringANotificationWaitForTheNextWrite) {
    const auto a = createStore("A");
    subscribe("first", {a});
    std::vector<std::string> delivered;
    subscriptions.setOnUpdate([&](SubscriptionUpdate update) -> Task<void> {
        delivered.push_back(update.subscriptionId);
        if (update.subscriptionId == "first") {
            // Outside the co_await: a braced list there does not build (see Task).
            auto subscribing = subscriptions.subscribe("added", {a}, ScanQuery{});
            co_await std::move(subscribing);
        }
    });
    write(a, "k", task(false));
    // "added" was registered during this very write, after the matching was done, so it gets
    // nothing yet.
    EXPECT_EQ(delivered, std::vector<std::string>{"first"});
    delivered.clear();
    write(a, "k", task(true));
    // Both are delivered because "added" has its turn ahead of "first". The callback for "first"
    // then subscribes "added" once more, and a registration replaced before its turn would have
    // waited for the next write.
    EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(SubscriptionFixture, WithoutACallbackWritesDeliverNothing) {
    const auto a = createStore("A");
    // Null is accepted and removes the callback set by `SetUp`.
    subscriptions.setOnUpdate(nullptr);
    subscribe("s", {a});
    write(a, "k", task(false));
    EXPECT_TRUE(updates.empty());
}

// A re-run that fails must not keep the others from their updates, nor cost the failing
// subscription its registration.
TEST_F(SubscriptionFixture, AFailedRerunIsLoggedAndSkippedForThatWriteOnly) {
    const auto a = createStore("A");
    const auto b = createStore("B");
    write(a, "k", task(false));
    write(b, "k", task(false));
    // Reads both stores, so a notification for b makes it scan the damaged a as well; "healthy"
    // never touches a.
    subscribe("broken", {a, b});
    subscribe("healthy", {b});

    // Take store a's index table away behind the store's back, so its query fails.
    {
        // A second connection to the same database file. The block closes it again before the
        // manager runs its queries.
        SQLite::Database index((root.path() / "stores" / a / "index.sqlite").string(), SQLite::OPEN_READWRITE);
        index.exec("ALTER TABLE objects RENAME TO objects_away");
    }
    LogCapture logs;
    // Notified without a write: the notification alone starts the re-run, and b already holds "k".
    runSync(subscriptions.notifyWrite(b, "k"));
    auto received = take();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].subscriptionId, "healthy");
    const auto lines = logs.lines();
    // Exactly one line: the failure is logged once and the healthy re-run logs nothing.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[SubscriptionManager] Error re-running query for broken: ")) << lines[0];
    // The logged line has to carry the cause, which here names the table that could not be found.
    EXPECT_NE(lines[0].find("objects"), std::string::npos) << lines[0];

    // The subscription stays and is re-run on the next write once the index is back.
    {
        SQLite::Database index((root.path() / "stores" / a / "index.sqlite").string(), SQLite::OPEN_READWRITE);
        index.exec("ALTER TABLE objects_away RENAME TO objects");
    }
    runSync(subscriptions.notifyWrite(b, "k"));
    received = take();
    ASSERT_EQ(received.size(), 2u);
    std::sort(received.begin(), received.end(),
              [](const auto& x, const auto& y) { return x.subscriptionId < y.subscriptionId; });
    // [0] is "broken" after sorting, and its rows come from both stores again.
    EXPECT_EQ(rowsOf(*received[0].results), (Rows{{a, "k"}, {b, "k"}}));
}

// In contrast to a failed re-run, which is only logged, a failing first query throws to the caller
// of subscribe.
TEST_F(SubscriptionFixture, FirstResultFailureLeavesTheSubscriptionRegistered) {
    const auto a = createStore("A");
    // Opens the store while its table is still in place, so that what fails below is the query and
    // not the opening.
    runSync(storeManager->getStore(a));
    {
        SQLite::Database index((root.path() / "stores" / a / "index.sqlite").string(), SQLite::OPEN_READWRITE);
        index.exec("ALTER TABLE objects RENAME TO objects_away");
    }
    EXPECT_ANY_THROW(subscribe("s", {a}));
    // The registration is made before the first query and is not undone by its failure, so a
    // caller that gives up after the exception still has to unsubscribe.
    EXPECT_EQ(subscriptions.activeSubscriptionIds(), std::vector<std::string>{"s"});
}

// ---- Page documents ----

TEST_F(SubscriptionFixture, OneIdInTwoDocumentsIsTwoSubscriptions) {
    // A subscription is identified by document and id together. Each document watches a store of
    // its own here, so every write must reach exactly one of them.
    const auto a = createStore("A");
    const auto b = createStore("B");
    runSync(subscriptions.subscribe("sub_1", {a}, ScanQuery{}, "load-1"));
    runSync(subscriptions.subscribe("sub_1", {b}, ScanQuery{}, "load-2"));
    EXPECT_EQ(subscriptions.activeSubscriptionIds("load-1"), std::vector<std::string>{"sub_1"});
    EXPECT_EQ(subscriptions.activeSubscriptionIds("load-2"), std::vector<std::string>{"sub_1"});

    write(a, "k", task(false));
    write(b, "k", task(false));
    const auto received = take();
    ASSERT_EQ(received.size(), 2u);
    // The order follows the two writes: a's update was delivered before b was written.
    EXPECT_EQ(received[0].documentId, "load-1");
    EXPECT_EQ(rowsOf(*received[0].results), (Rows{{a, "k"}}));
    EXPECT_EQ(received[1].documentId, "load-2");
    EXPECT_EQ(rowsOf(*received[1].results), (Rows{{b, "k"}}));
}

TEST_F(SubscriptionFixture, DroppingADocumentRemovesOnlyItsSubscriptions) {
    const auto a = createStore("A");
    // "load" is a prefix of "load-1": the drop must match whole ids.
    for (const std::string documentId : {"load", "load-1", "load-10", ""}) {
        runSync(subscriptions.subscribe("sub_1", {a}, ScanQuery{}, documentId));
        runSync(subscriptions.subscribe("sub_2", {a}, ScanQuery{}, documentId));
    }
    // Four documents with two subscriptions each make eight; this leaves six. Dropping a document
    // that has none changes nothing.
    subscriptions.dropSubscriptions("load-1");
    subscriptions.dropSubscriptions("never-loaded");
    EXPECT_TRUE(subscriptions.activeSubscriptionIds("load-1").empty());
    for (const std::string documentId : {"load", "load-10", ""}) {
        EXPECT_EQ(subscriptions.activeSubscriptionIds(documentId), (std::vector<std::string>{"sub_1", "sub_2"}))
            << documentId;
    }

    write(a, "k", task(false));
    std::multiset<std::string> delivered;
    for (const auto& update : take()) delivered.insert(update.documentId);
    // A multiset, because each remaining document must appear twice while the order of delivery is
    // left open.
    EXPECT_EQ(delivered, (std::multiset<std::string>{"", "", "load", "load", "load-10", "load-10"}));
}

TEST_F(SubscriptionFixture, AfterManyPageSwitchesOnlyTheCurrentPagesSubscriptionsRemain) {
    const auto a = createStore("A");
    std::string previous;
    for (int load = 1; load <= 20; ++load) {
        const auto documentId = "load-" + std::to_string(load);
        runSync(subscriptions.subscribe("sub_2", {a}, ScanQuery{}, documentId));
        runSync(subscriptions.subscribe("sub_4", {a}, ScanQuery{"k", std::nullopt}, documentId));
        // The new page subscribes before the old one is dropped, so for a moment both hold the
        // same ids; the drop must leave the new page's alone.
        if (!previous.empty()) subscriptions.dropSubscriptions(previous);
        previous = documentId;
    }
    // Asked without a document, the list still includes those of "load-20". Of the 40
    // subscriptions made, 38 went with the 19 earlier pages.
    EXPECT_EQ(subscriptions.activeSubscriptionIds(), (std::vector<std::string>{"sub_2", "sub_4"}));
    EXPECT_EQ(subscriptions.activeSubscriptionIds("load-20"), (std::vector<std::string>{"sub_2", "sub_4"}));

    write(a, "k", task(false));
    const auto received = take();
    // Key "k" matches both, the one without a prefix and the one whose prefix is "k".
    ASSERT_EQ(received.size(), 2u);
    for (const auto& update : received) EXPECT_EQ(update.documentId, "load-20");
}

TEST_F(SubscriptionFixture, ASubscriptionRemovedDuringANotificationIsNotRerun) {
    const auto a = createStore("A");
    runSync(subscriptions.subscribe("sub_1", {a}, ScanQuery{}, "load-1"));
    runSync(subscriptions.subscribe("sub_2", {a}, ScanQuery{}, "load-1"));
    runSync(subscriptions.subscribe("sub_1", {a}, ScanQuery{}, "load-2"));
    // The first update's delivery is where the page goes; load-1's other subscription was
    // matched by the same write already.
    std::vector<std::string> delivered;
    subscriptions.setOnUpdate([&](SubscriptionUpdate update) -> Task<void> {
        delivered.push_back(update.documentId + "/" + update.subscriptionId);
        // Only the first delivery drops the page, so the later ones run undisturbed.
        if (delivered.size() == 1) subscriptions.dropSubscriptions("load-1");
        co_return;
    });
    write(a, "k", task(false));
    // "load-1/sub_2" is missing although it matched, while "load-2/sub_1" still gets its update:
    // the drop skips single entries and does not end the notification.
    EXPECT_EQ(delivered, (std::vector<std::string>{"load-1/sub_1", "load-2/sub_1"}));

    // The same for one replaced under its id: the new registration waits for the next write.
    delivered.clear();
    subscriptions.setOnUpdate([&](SubscriptionUpdate update) -> Task<void> {
        delivered.push_back(update.documentId + "/" + update.subscriptionId);
        if (delivered.size() == 1) {
            auto replacing = subscriptions.subscribe("sub_1", {a}, ScanQuery{"x", std::nullopt}, "load-2");
            co_await std::move(replacing);
        }
    });
    // Subscribed last but delivered before "sub_1", whose replacement therefore happens ahead of
    // its turn.
    runSync(subscriptions.subscribe("sub_0", {a}, ScanQuery{}, "load-2"));
    write(a, "k", task(true));
    // The old "sub_1" had matched this write, but it is gone by its turn, and the new one is not
    // run in its place.
    EXPECT_EQ(delivered, std::vector<std::string>{"load-2/sub_0"});
}

}  // namespace
}  // namespace folivar

namespace folivar {
namespace {

// The full re-run an update must equal: every store scanned afresh, in the subscription's order.
std::vector<SubscriptionUpdate::Result> fullRerun(StoreManager& storeManager, const Subscription& subscription) {
    // Asks the store manager directly, so nothing the subscription manager holds between writes
    // can enter the expected value.
    return runSync(storeManager.scanAll(subscription.storeIds, subscription.query));
}

TEST_F(SubscriptionFixture, UpdatesEqualAFullRerunAfterRandomWritesAndDeletions) {
    const auto a = createStore("A");
    const auto b = createStore("B");
    // The queries cover prefix and filter alone and together, both store orders, one store named
    // twice with a missing one in between, and one query under two ids. For "repeated", the rows
    // of a must come twice.
    const std::vector<Subscription> live = {
        {"all", {a}, ScanQuery{}},
        {"tasks", {a, b}, ScanQuery{"task:", std::nullopt}},
        {"open", {b, a}, ScanQuery{"task:", JSONObject{{"done", false}}}},
        {"typed", {a}, ScanQuery{std::nullopt, JSONObject{{"type", "task"}, {"done", true}}}},
        {"repeated", {a, "missing", a}, ScanQuery{"t", std::nullopt}},
        {"same-as-all", {a}, ScanQuery{}},
    };
    for (const auto& subscription : live) subscribe(subscription.id, subscription.storeIds, subscription.query);

    // A fixed seed, so a failing step number leads to the same step on the next run.
    std::mt19937 random(22);
    // Chosen for the edges of prefix and order: "task:" is the prefix itself, "t" is shorter than
    // it, "task:10" sorts between "task:1" and "task:2", and "_internal" is kept out of results.
    const std::vector<std::string> keys = {"task:1", "task:2", "task:10", "t", "note:1", "_internal", "task:", "u"};
    // Gives 0 to count - 1, so `pick(4) == 0` holds for about one step in four. `count` must be at
    // least 1, since 0 - 1 wraps around.
    auto pick = [&](std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); };
    auto randomValue = [&]() -> JSONValue {
        switch (pick(5)) {
            case 0: return JSONObject{{"type", "task"}, {"done", pick(2) == 0}};
            case 1: return JSONObject{{"done", pick(2) == 0}};
            case 2: return JSONArray{1, 2};
            case 3: return 5;  // kept by the index, left out of every scan
            default: return JSONObject{{"type", "note"}, {"done", false}};
        }
    };
    for (int step = 0; step < 300; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const auto& storeId = pick(3) == 0 ? b : a;
        const auto& key = keys[pick(keys.size())];
        // With few keys and many steps, overwrites, deletions of absent keys and changes from one
        // kind of value to another all come up.
        if (pick(4) == 0) remove(storeId, key); else write(storeId, key, randomValue());
        // Holds at steps 0, 25, 50 and so on up to 275, twelve times in all.
        if (step % 25 == 0) {
            // Subscribing again (to a result kept and updated since) gives what a full run gives.
            for (const auto& subscription : live) {
                EXPECT_EQ(subscribe(subscription.id, subscription.storeIds, subscription.query),
                          fullRerun(*storeManager, subscription))
                    << subscription.id;
            }
        }
        // Taken after every step, since an update can equal a full re-run only as long as nothing
        // has been written after it.
        for (const auto& update : take()) {
            const auto subscription = std::find_if(live.begin(), live.end(),
                                                   [&](const auto& s) { return s.id == update.subscriptionId; });
            ASSERT_NE(subscription, live.end());
            // The results are held by a pointer, which is checked before the next line reads
            // through it.
            ASSERT_TRUE(update.results);
            EXPECT_EQ(*update.results, fullRerun(*storeManager, *subscription)) << update.subscriptionId;
        }
    }
}

TEST_F(SubscriptionFixture, IdenticalSubscriptionsShareOneResultThatLaterWritesLeaveAlone) {
    const auto a = createStore("A");
    subscribe("one", {a}, ScanQuery{"k", std::nullopt});
    subscribe("two", {a}, ScanQuery{"k", std::nullopt});
    // Differs from the other two only by an empty filter object, and that is enough for a result
    // of its own.
    subscribe("other", {a}, ScanQuery{"k", JSONObject{}});
    write(a, "k1", task(false));
    auto first = take();
    ASSERT_EQ(first.size(), 3u);
    // Sorted, the ids are "one", "other", "two", which is why 0 and 2 are the pair that shares.
    std::sort(first.begin(), first.end(), [](const auto& x, const auto& y) { return x.subscriptionId < y.subscriptionId; });
    EXPECT_EQ(first[0].results.get(), first[2].results.get());  // "one" and "two"
    EXPECT_NE(first[0].results.get(), first[1].results.get());  // "other" has a filter

    // A result already handed out keeps its rows while later writes change the live result.
    const auto before = *first[0].results;
    write(a, "k1", task(true));
    write(a, "k2", task(false));
    remove(a, "k1");
    // By now "k1" has been overwritten and deleted in the store, yet the result handed out earlier
    // still shows it with its first value.
    EXPECT_EQ(*first[0].results, before);
    const auto latest = take();
    ASSERT_FALSE(latest.empty());
    // The last update stems from the deletion of "k1", so "k2" is the only row left.
    EXPECT_EQ(rowsOf(*latest.back().results), (Rows{{a, "k2"}}));
}

TEST_F(SubscriptionFixture, WritesTheManagerWasNotToldOfStillShowInTheNextUpdate) {
    const auto a = createStore("A");
    subscribe("s", {a});
    write(a, "k0", task(false));
    // Throws away the update for "k0". The manager has now run this subscription once, so the
    // writes below come behind a result it has already delivered.
    take();
    auto store = runSync(storeManager->getStore(a));

    // One way of changing the index without telling the manager, and the key that must turn up in
    // the next update all the same.
    struct Case {
        const char* name;
        std::string key;
        std::function<void()> writeUnannounced;
    };
    // The cases run in order on one store and their rows stay, so each comparison also covers what
    // the earlier ones wrote. The 1100 writes of the second all go to one key and leave a single
    // row.
    const std::vector<Case> cases = {
        {"through the store", "quiet", [&] { runSync(store->set("quiet", task(true))); }},
        {"more writes than the index remembers", "bulk",
         [&] { for (int i = 0; i < 1100; ++i) store->indexManager().upsert("bulk", JSONObject{{"i", i}}); }},
        {"through another connection", "outside",
         [&] {
             SQLite::Database index((root.path() / "stores" / a / "index.sqlite").string(), SQLite::OPEN_READWRITE);
             index.exec("INSERT INTO objects (key, type, data, updatedAt) VALUES ('outside', NULL, '{\"x\":1}', 0)");
         }},
    };
    int written = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.writeUnannounced();
        // Announces a different key each time, "k1" to "k3", so the notification itself gives no
        // hint of the unannounced one.
        write(a, "k" + std::to_string(++written), task(false));
        auto received = take();
        ASSERT_EQ(received.size(), 1u);
        const auto& rows = *received[0].results;
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.key == c.key; }));
        // Finding the key is not enough: the whole result must match, in order and values.
        EXPECT_EQ(rows, fullRerun(*storeManager, Subscription{"s", {a}, ScanQuery{}}));
    }
}

}  // namespace
}  // namespace folivar
