/*
 * Drives the bridge handler with the requests a page would send and checks replies, error texts,
 * access rules, pushed updates and history. Requests go in as JSON through call(), which returns
 * the reply, or errorOf(), which returns the failure's text; stored() and store() then show what
 * the store itself holds. Later fixtures build on earlier ones: DataFixture adds a store,
 * PushFixture two listening pages, DocumentFixture two loads of one page. The handler checks
 * parameters first, then access, then whether the store exists, and many expected texts depend on
 * that order.
 */
#include "BridgeTestSupport.h"

#include <gmock/gmock.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <fstream>
#include <functional>
#include <regex>

namespace folivar::test {
namespace {

using boost::json::value;

// Compared as a whole value, so an additional member in a reply would also fail a test.
const value kOk = json(R"({"ok":true})");

// Keeps the order of the reply; callers that do not care about it compare with
// UnorderedElementsAre.
std::vector<std::string> ids(const value& storeList) {
    std::vector<std::string> result;
    for (const auto& store : storeList.as_array()) result.emplace_back(store.at("id").as_string());
    return result;
}

// Joins store and key as "storeId/key", so one list comparison checks the rows, their stores and
// their order. It takes the reply of a scan as well as the "results" of a pushed update.
std::vector<std::string> keysOf(const value& rows) {
    std::vector<std::string> result;
    for (const auto& row : rows.as_array()) {
        result.push_back(std::string(row.at("storeId").as_string()) + "/" + std::string(row.at("key").as_string()));
    }
    return result;
}

std::string text(const value& v) { return boost::json::serialize(v); }

// ---- Dispatch ----

using DispatchTest = BridgeFixture;

TEST_F(DispatchTest, NamesAreComparedExactly) {
    // Wrong case, surrounding blanks, an empty name and a name the bridge does not offer. Had one
    // of the "get" variants been accepted, the empty payload would have led to a missing parameter
    // error instead.
    for (const std::string name : {"GET", "get ", " get", "view.getConfig", "", "stores.List", "sync.Status"}) {
        EXPECT_EQ(errorOf(name, "{}"), "Unknown message type: " + name) << name;
    }
}

// The requests run in order on one store, so the key is set before it is deleted and its history
// read. history.revert and sync.connect are not in this list: with no matching change and no sync
// engine they throw, and they have tests of their own further down.
TEST_F(DispatchTest, EveryOperationOfTheTableIsOffered) {
    const auto store = create("S").id;
    // The store to be deleted is a separate one, made while this list is built, because later
    // requests still need the first.
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"stores.list", "{}"},
        {"stores.create", R"({"name":"N"})"},
        {"stores.delete", R"({"storeId":")" + create("Doomed").id + R"("})"},
        {"get", R"({"storeId":")" + store + R"(","key":"k"})"},
        {"set", R"({"storeId":")" + store + R"(","key":"k","value":1})"},
        {"delete", R"({"storeId":")" + store + R"(","key":"k"})"},
        {"scan", R"({"storeIds":[]})"},
        {"batch", R"({"operations":[]})"},
        {"subscribe", R"({"subscriptionId":"s","storeIds":[]})"},
        {"unsubscribe", R"({"subscriptionId":"s"})"},
        {"history", R"({"storeId":")" + store + R"(","key":"k"})"},
        {"history.getAt", R"({"storeId":")" + store + R"(","key":"k","hash":"00"})"},
        {"sync.disconnect", "{}"},
        {"sync.syncStore", R"({"storeId":")" + store + R"("})"},
        {"sync.status", "{}"},
    };
    for (const auto& [type, payload] : requests) EXPECT_NO_THROW(call(type, payload)) << type;
}

// ---- Parameters ----

struct ParameterCase {
    std::string type;
    std::string payload;
    // Name of the parameter the error must report.
    std::string missing;
};

using ParameterTest = BridgeFixture;

// Parameters are checked in a fixed order and the first bad one is reported: with storeId and key
// both null it is storeId. A value of the wrong type counts as missing, and so does a list with
// one wrong element, such as ["a",1], or a url that cannot be parsed. A payload that is an array
// or a string has no members, so its first parameter is missing.
TEST_F(ParameterTest, FirstRequiredParameterThatDoesNotCountIsReported) {
    const std::vector<ParameterCase> cases = {
        {"get", "{}", "storeId"},
        {"get", R"({"storeId":7,"key":"a"})", "storeId"},
        {"get", R"({"storeId":"s"})", "key"},
        {"get", R"({"storeId":null,"key":null})", "storeId"},
        {"get", R"([{"storeId":"s","key":"k"}])", "storeId"},
        {"get", R"("storeId")", "storeId"},
        {"set", R"({"storeId":"s","key":"k"})", "value"},
        {"set", R"({"storeId":"s","value":1})", "key"},
        {"set", R"({"storeId":["s"],"key":"k","value":1})", "storeId"},
        {"delete", R"({"storeId":"s","key":{}})", "key"},
        {"scan", "{}", "storeIds"},
        {"scan", R"({"storeIds":["a",1]})", "storeIds"},
        {"scan", R"({"storeIds":"a"})", "storeIds"},
        {"batch", "{}", "operations"},
        {"batch", R"({"operations":[{"op":"set"},1]})", "operations"},
        {"batch", R"({"operations":{"op":"set"}})", "operations"},
        {"subscribe", R"({"storeIds":[]})", "subscriptionId"},
        {"subscribe", R"({"subscriptionId":"x","storeIds":[null]})", "storeIds"},
        {"unsubscribe", R"({"subscriptionId":1})", "subscriptionId"},
        {"history", R"({"key":"k"})", "storeId"},
        {"history.getAt", R"({"storeId":"s","key":"k"})", "hash"},
        {"history.revert", R"({"storeId":"s","key":"k","hash":false})", "hash"},
        {"stores.create", R"({"name":5,"tags":["a"]})", "name"},
        {"stores.delete", "{}", "storeId"},
        {"sync.syncStore", R"({"storeId":1.5})", "storeId"},
        {"sync.connect", "{}", "url"},
        {"sync.connect", R"({"url":"http://a b"})", "url"},
    };
    // A view that admits nothing: parameters are read before the access check.
    const auto closed = viewWith("#nothing");
    // No store has the id "s" either, so these errors also come before the store is looked up.
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf(c.type, c.payload, closed), "Missing required parameter: " + c.missing)
            << c.type << " " << c.payload;
    }
}

TEST_F(ParameterTest, UnreadMembersAreIgnored) {
    const auto store = create("S").id;
    // The "type" member inside the payload does not redirect the request: the reply is that of a
    // set.
    EXPECT_EQ(call("set", R"({"storeId":")" + store + R"(","key":"k","value":2,"extra":[1,2],"type":"get"})"), kOk);
    // An operation without parameters accepts a payload that is not even an object.
    EXPECT_EQ(call("sync.status", "[1,2,3]"), json(R"({"connected":false})"));
}

// ---- Access check ----

struct AccessFixture : BridgeFixture {
    std::string work = create("Work", {"work"}).id;
    std::string personal = create("Personal", {"personal"}).id;
    // Carries both tags, so views of either tag reach it.
    std::string both = create("Both", {"work", "personal"}).id;

    // The fixture never writes "k", so a get that passes the access check answers null until a
    // test sets it.
    std::string getPayload(const std::string& storeId) const {
        return R"({"storeId":")" + storeId + R"(","key":"k"})";
    }
    static std::string denied(const std::string& storeId) {
        return "Access denied to store: " + storeId + ". The view is not configured for this store.";
    }
};

TEST_F(AccessFixture, TagViewAdmitsOnlyItsStores) {
    const auto view = viewWith("#work");
    EXPECT_EQ(errorOf("get", getPayload(personal), view), denied(personal));
    // Null means that access was granted and the key does not exist; a refusal would have thrown.
    EXPECT_EQ(call("get", getPayload(work), view), nullptr);
    EXPECT_EQ(call("get", getPayload(both), view), nullptr);

    put(work, "w", JSONObject{{"n", 1}});
    put(personal, "p", JSONObject{{"n", 2}});
    // Unlike get, a scan does not fail on a store outside the view: it leaves that store's rows
    // out.
    const auto rows = call("scan", R"({"storeIds":[")" + personal + R"(",")" + work + R"("]})", view);
    EXPECT_THAT(keysOf(rows), ::testing::ElementsAre(work + "/w"));
}

// The target store exists and the parameters are complete, so access is the one thing left to
// refuse. The hash "ab" belongs to no change, yet the error is about access, which shows that the
// history is not consulted first.
TEST_F(AccessFixture, EveryStoreOperationChecksAccessAfterItsParameters) {
    const auto view = viewWith("#work");
    const std::string p = personal;
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"stores.delete", R"({"storeId":")" + p + R"("})"},
        {"get", getPayload(p)},
        {"set", R"({"storeId":")" + p + R"(","key":"k","value":1})"},
        {"delete", getPayload(p)},
        {"history", getPayload(p)},
        {"history.getAt", R"({"storeId":")" + p + R"(","key":"k","hash":"ab"})"},
        {"history.revert", R"({"storeId":")" + p + R"(","key":"k","hash":"ab"})"},
        {"sync.syncStore", R"({"storeId":")" + p + R"("})"},
    };
    const auto before = snapshot(root.path());
    for (const auto& [type, payload] : requests) EXPECT_EQ(errorOf(type, payload, view), denied(p)) << type;
    // The refused set and deletes must leave the files untouched, not merely answer with an error.
    EXPECT_EQ(snapshot(root.path()), before);
    EXPECT_TRUE(store(p));
}

// A broken expression has to select nothing. If it were treated as no restriction, a typing error
// would open the stores to the view.
TEST_F(AccessFixture, UnparseableExpressionAdmitsNoStore) {
    LogCapture logs;
    const auto view = viewWith("#");
    put(work, "w", JSONObject{{"n", 1}});
    // Requests for one named store fail, while those over a list of stores answer with an empty
    // list.
    EXPECT_EQ(errorOf("get", getPayload(work), view), denied(work));
    EXPECT_EQ(call("scan", R"({"storeIds":[")" + work + R"("]})", view), json("[]"));
    EXPECT_EQ(call("subscribe", R"({"subscriptionId":"s","storeIds":[")" + work + R"("]})", view), json("[]"));
    EXPECT_EQ(call("stores.list", "{}", view), json("[]"));
    EXPECT_TRUE(logs.contains("[BridgeHandler] Failed to parse store DSL '#': invalidExpression(\"Empty tag in: #\")"))
        << ::testing::PrintToString(logs.lines());
    // Creating a store names no existing one, so there is no access to check and even this view
    // may do it.
    const auto created = call("stores.create", R"({"name":"Still works"})", view);
    EXPECT_EQ(created.at("name"), "Still works");
}

// The system store has to be kept out of "*" explicitly; only a request without a view reaches it,
// as the next test shows.
TEST_F(AccessFixture, StarReachesEveryStoreButTheSystemStore) {
    const auto view = viewWith("*");
    for (const auto& id : {work, personal, both}) EXPECT_EQ(call("get", getPayload(id), view), nullptr);
    EXPECT_EQ(errorOf("get", getPayload("_system"), view), denied("_system"));
    EXPECT_EQ(errorOf("stores.delete", R"({"storeId":"_system"})", view), denied("_system"));
}

TEST_F(AccessFixture, NoViewRecordReachesEveryStoreSystemIncluded) {
    EXPECT_EQ(call("set", R"({"storeId":"_system","key":"k","value":"v"})"), kOk);
    EXPECT_EQ(call("get", getPayload("_system")), "v");
    // An id no store has passes the check and is then not found.
    EXPECT_EQ(errorOf("get", getPayload("nope")), "Store not found: nope");
}

// The view selects by tag, so a store it creates with that tag is usable in the next request, and
// retagging the store takes it away again.
TEST_F(AccessFixture, ChangesToTheRegistryCountAtOnce) {
    const auto view = viewWith("#fresh");
    const auto created = call("stores.create", R"({"name":"New","tags":["fresh"]})", view);
    const std::string id(created.at("id").as_string());
    EXPECT_EQ(call("set", R"({"storeId":")" + id + R"(","key":"k","value":1})", view), kOk);

    // Changes the tags behind the handler's back; the same view value is used again afterwards, so
    // the answer cannot have been fixed when the view was made.
    runSync(manager->updateStoreTags(id, {"stale"}));
    EXPECT_EQ(errorOf("get", getPayload(id), view), denied(id));
}

// The cases share the fixture's three stores and build on each other, so their order matters: the
// second copies the tags of "both", which the third then deletes.
TEST_F(AccessFixture, EveryKindOfRegistryChangeCountsAtTheNextRequest) {
    const auto view = viewWith("#work");
    struct Case {
        const char* name;
        std::function<void()> change;
        // Empty when the change itself makes the store; its id is then read from `created`, and
        // nothing can be asked beforehand.
        std::string storeId;
        // For a store that exists already, access before the change must be the opposite, so each
        // such case proves a switch.
        bool allowedAfter;
    };
    // Filled by the last case through its reference capture, so it has to outlive the list.
    std::string created;
    const std::vector<Case> cases = {
        {"retag through the manager", [&] { runSync(manager->updateStoreTags(work, {"stale"})); }, work, false},
        {"row copied by another connection",
         [&] {
             // A second connection bypasses the manager, so a cache cleared only by the manager's
             // own methods would give a stale answer here.
             SQLite::Database platform((root.path() / "platform.sqlite").string(), SQLite::OPEN_READWRITE);
             // Copies the column from another row, which spares the test from knowing how tags are
             // written in it. The first parameter is the row to copy from, the second the row to
             // change.
             SQLite::Statement update(platform, "UPDATE stores SET tags = (SELECT tags FROM stores WHERE id = ?) WHERE id = ?");
             update.bind(1, both);
             update.bind(2, personal);
             update.exec();
         },
         personal, true},
        {"store deleted", [&] { runSync(manager->deleteStore(both)); }, both, false},
        {"store created", [&] { created = runSync(manager->createStore("New", {"work"}, false)).id; }, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Asked once before the change, so that any answer kept from then would show.
        if (!c.storeId.empty()) {
            // Both sides are booleans: "no error now" has to equal "not allowed afterwards". For
            // "personal", which lacks the work tag at first, that is false on both sides.
            EXPECT_EQ(errorOf("get", getPayload(c.storeId), view) == "<no error>", !c.allowedAfter);
        }
        c.change();
        // Read after the change has run, since `created` is still empty before it.
        const auto& id = c.storeId.empty() ? created : c.storeId;
        if (c.allowedAfter) {
            EXPECT_EQ(call("get", getPayload(id), view), nullptr);
        } else {
            // A deleted store is reported as denied rather than not found, because the access
            // check comes first and the view no longer selects it.
            EXPECT_EQ(errorOf("get", getPayload(id), view), denied(id));
        }
    }
}

// The expression reaches "personal" by its id and the others by tag. Setting writeStoreId to one
// store does not stop writes to the other two stores the view selects.
TEST_F(AccessFixture, StoreIdSelectionAndWriteStoreIdPlayTheirParts) {
    auto view = viewWith("store:" + personal + " | #work");
    view.writeStoreId = work;
    EXPECT_EQ(call("set", R"({"storeId":")" + personal + R"(","key":"k","value":1})", view), kOk);
    EXPECT_EQ(call("set", R"({"storeId":")" + both + R"(","key":"k","value":1})", view), kOk);
}

// ---- Data operations ----

struct DataFixture : BridgeFixture {
    std::string id = create("Data", {"data"}).id;

    // The value is JSON text placed in the request as it stands: 1 stores a number, while a string
    // needs its own quotes. The key is not escaped either, so one with a quote or backslash must
    // arrive already written for JSON.
    value set(const std::string& key, const std::string& valueText) {
        return call("set", R"({"storeId":")" + id + R"(","key":")" + key + R"(","value":)" + valueText + "}");
    }
    value get(const std::string& key) { return call("get", R"({"storeId":")" + id + R"(","key":")" + key + R"("})"); }
};

// The expected value takes the same conversion, JSONValue::from and asAny, instead of being
// compared as text. This matters at the edges: 9223372036854775807 is the largest signed 64-bit
// integer, and 18446744073709551615 no longer fits that type.
TEST_F(DataFixture, SetThenGetReturnsTheConvertedValue) {
    const std::vector<std::string> values = {
        "1", "-7", "1.5", "true", "false", R"("text")", "null", R"({"a":[1,{"b":null}],"c":"d"})",
        "[1,2.25,\"x\"]", "9223372036854775807", "18446744073709551615", "1e300", R"("é日本")",
    };
    for (const auto& v : values) {
        ASSERT_EQ(set("k", v), kOk) << v;
        EXPECT_EQ(get("k"), JSONValue::from(json(v)).asAny()) << v;
    }
    // Only JSON booleans are booleans.
    set("n", "1");
    // Guards against 1 and true being mixed up, in both directions.
    EXPECT_TRUE(get("n").is_int64());
    set("b", "true");
    EXPECT_TRUE(get("b").is_bool());
}

// The process's peak resident memory in bytes since the last resetPeakMemory().
std::int64_t peakMemory() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // VmHWM is the kernel's high-water mark of resident memory, given in kB. The label is six
        // characters long, and stoll skips the blanks and stops at the unit: "VmHWM:  2048 kB"
        // gives 2048 * 1024 = 2097152.
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
}

// Writing 5 makes Linux set the high-water mark back to the current resident size. The temporary
// stream is destroyed at the end of the statement, which flushes the write.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A large text moves from the request into the document, which holds it once; its encoded
// change, the index row's text and SQLite's record of it each come and go after that.
TEST_F(DataFixture, ALargeSetPeaksUnderTwoAndAHalfTimesItsSize) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer keeps freed memory and its own shadow of it";
#endif
    // 48 MiB, large enough for copies of the text to stand out from other allocations. The bound
    // below is then 48 * 5 / 2 = 120 MiB.
    constexpr std::size_t kSize = std::size_t{48} << 20;
    set("small", "1");  // the store and its index are open before the count
    boost::json::value payload = {{"storeId", id}, {"key", "big"}, {"value", boost::json::string(kSize, 'x')}};
    // Reset once the payload exists, so the request's own copy of the text is part of the starting
    // point and only growth beyond it is measured.
    resetPeakMemory();
    const std::int64_t before = peakMemory();
    // The payload is moved in; passing a copy would add the text's size once more and spoil the
    // measurement.
    EXPECT_EQ(runSync(handler->handle("set", std::move(payload), std::nullopt)), kOk);
    EXPECT_LT(peakMemory() - before, static_cast<std::int64_t>(kSize * 5 / 2));
    // A value that was cut short would also keep the peak low, so the stored length is checked as
    // well.
    EXPECT_EQ(stored(id, "big")->stringValue()->size(), kSize);
}

TEST_F(DataFixture, NullIsStoredAndNeverWrittenKeysReadAsNull) {
    // A get answers null both for a key that was never written and for a stored null. Only
    // stored(), which gives an optional, can tell them apart.
    EXPECT_EQ(get("never"), nullptr);
    set("nothing", "null");
    const auto value = stored(id, "nothing");
    ASSERT_TRUE(value);
    EXPECT_TRUE(value->isNull());
}

TEST_F(DataFixture, DeleteRemovesAndMissingKeysStillNotify) {
    set("k", R"({"a":1})");
    std::vector<std::string> heard;
    // The strings are taken by value, so they belong to the coroutine and stay valid while it
    // runs; `heard` is captured by reference and has to outlive the listener's calls.
    manager->addChangeListener(id, [&heard](std::string storeId, std::string key) -> Task<void> {
        heard.push_back(storeId + "/" + key);
        co_return;
    });
    EXPECT_EQ(call("delete", R"({"storeId":")" + id + R"(","key":"k"})"), kOk);
    EXPECT_EQ(get("k"), nullptr);
    // Deleting a key that was never written succeeds and is announced like a real deletion.
    EXPECT_EQ(call("delete", R"({"storeId":")" + id + R"(","key":"never"})"), kOk);
    EXPECT_THAT(heard, ::testing::ElementsAre(id + "/k", id + "/never"));
}

// Rows follow the order of storeIds and, within a store, the order of keys, not the order of
// writing: "b" is put first but comes after "a". A store listed twice is returned twice, an
// unknown one adds nothing, and "_hidden" is left out.
TEST_F(DataFixture, ScanRowsFollowIdsAndKeyOrder) {
    const auto other = create("Other").id;
    put(id, "b", JSONObject{{"n", 2}});
    put(id, "a", JSONObject{{"n", 1}});
    put(id, "_hidden", JSONObject{{"n", 0}});
    put(id, "task:1", JSONArray{1});
    put(other, "x", JSONObject{{"n", 3}});

    EXPECT_EQ(call("scan", R"({"storeIds":[]})"), json("[]"));
    const auto rows = call("scan", R"({"storeIds":[")" + other + R"(",")" + id + R"(",")" + other + R"(","unknown"]})");
    EXPECT_THAT(keysOf(rows), ::testing::ElementsAre(other + "/x", id + "/a", id + "/b", id + "/task:1", other + "/x"));
    // The exact shape of a row: store, key and value, with nothing else.
    EXPECT_EQ(rows.as_array()[1], json(R"({"storeId":")" + id + R"(","key":"a","value":{"n":1}})"));

    const auto prefixed = call("scan", R"({"storeIds":[")" + id + R"("],"query":{"prefix":"task:"}})");
    EXPECT_THAT(keysOf(prefixed), ::testing::ElementsAre(id + "/task:1"));
    // The filter compares a member of the value, so of the three visible rows only the one whose n
    // is 2 remains.
    const auto filtered = call("scan", R"({"storeIds":[")" + id + R"("],"query":{"filter":{"n":2}}})");
    EXPECT_THAT(keysOf(filtered), ::testing::ElementsAre(id + "/b"));
}

// A query, prefix or filter of the wrong type is ignored instead of refused, so each variant
// returns both rows. Reading it strictly would break pages that send such queries.
TEST_F(DataFixture, QueryIsReadLeniently) {
    put(id, "a", JSONObject{{"n", 1}});
    put(id, "b", JSONObject{{"n", 2}});
    for (const std::string query : {R"("text")", "7", "null", R"({"prefix":5,"filter":"x"})",
                                    R"({"prefix":null,"filter":[1],"other":true})"}) {
        const auto rows = call("scan", R"({"storeIds":[")" + id + R"("],"query":)" + query + "}");
        EXPECT_THAT(keysOf(rows), ::testing::ElementsAre(id + "/a", id + "/b")) << query;
    }
}

// One write leads to a fixed sequence: the store changes, subscriptions are pushed, listeners run,
// and then the reply returns. The push callback reads the store itself, which proves that the
// write comes first.
TEST_F(DataFixture, WriteOrderIsStoreSubscriptionsListenersReply) {
    // Shared, because the callbacks are kept by the handler and the manager, and each holds its
    // own reference to the log.
    auto log = std::make_shared<std::vector<std::string>>();
    const auto view = viewWith("#data");
    handler->registerPushCallback(
        [log, this](boost::json::object message) -> Task<void> {
            // The write is already in the store when its update is pushed.
            log->push_back("push " + text(message.at("results")) + " stored=" +
                           (stored(id, "k") ? stored(id, "k")->encode() : "none"));
            co_return;
        },
        view.id);
    call("subscribe", R"({"subscriptionId":"sub","storeIds":[")" + id + R"("]})", view);
    manager->addChangeListener(id, [log](std::string, std::string key) -> Task<void> {
        log->push_back("listener " + key);
        co_return;
    });

    call("set", R"({"storeId":")" + id + R"(","key":"k","value":{"v":1}})", view);
    log->push_back("reply");
    call("delete", R"({"storeId":")" + id + R"(","key":"k"})", view);
    log->push_back("reply");

    const std::string row = R"([{"storeId":")" + id + R"(","key":"k","value":{"v":1}}])";
    // After the delete the subscription runs again and pushes an empty result, and the store no
    // longer has the key at that moment.
    EXPECT_THAT(*log, ::testing::ElementsAre("push " + row + R"( stored={"v":1})", "listener k", "reply",
                                             "push [] stored=none", "listener k", "reply"));
}

// ---- Batch ----

TEST_F(DataFixture, BatchReportsEachOperationAndGoesOn) {
    // The view admits just the fixture's store, so the batch can mix allowed and denied targets.
    const auto view = viewWith("#data");
    const auto outside = create("Outside").id;
    // An operation needs op, storeId and key as strings, otherwise its format is invalid. Access
    // is checked next and comes before the name of the operation: "put" on the outside store is
    // denied, while "put" on the allowed one is unknown. A store that does not exist is denied as
    // well, as the view does not select it. An explicit null counts as a value, a missing one does
    // not.
    const std::string payload = R"({"operations":[
        {"op":"set","storeId":")" + id + R"(","key":"one","value":1},
        {"op":"set","storeId":")" + id + R"(","value":2},
        {"op":"set","storeId":")" + id + R"(","key":"three","value":{"x":3}},
        {"op":"put","storeId":")" + id + R"(","key":"four","value":4},
        {"op":"set","storeId":")" + id + R"(","key":"five"},
        {"op":"put","storeId":")" + outside + R"(","key":"six"},
        {"op":"delete","storeId":"missing","key":"seven"},
        {"op":7,"storeId":")" + id + R"(","key":"eight"},
        {"op":"delete","storeId":")" + id + R"(","key":"one"},
        {"op":"set","storeId":")" + id + R"(","key":"ten","value":null,"extra":1}
    ]})";
    const auto results = call("batch", payload, view);
    const auto expected = json(R"([
        {"ok":true,"error":null},
        {"ok":false,"error":"Invalid operation format"},
        {"ok":true,"error":null},
        {"ok":false,"error":"Unknown operation: put"},
        {"ok":false,"error":"Missing required parameter: value"},
        {"ok":false,"error":"Access denied to store: )" + outside + R"(. The view is not configured for this store."},
        {"ok":false,"error":"Access denied to store: missing. The view is not configured for this store."},
        {"ok":false,"error":"Invalid operation format"},
        {"ok":true,"error":null},
        {"ok":true,"error":null}
    ])");
    EXPECT_EQ(results, expected) << text(results);
    // Set by the first operation and deleted by the ninth, so operations of one batch see each
    // other's effects in order.
    EXPECT_EQ(get("one"), nullptr);
    EXPECT_EQ(get("three"), json(R"({"x":3})"));
    EXPECT_EQ(get("four"), nullptr);
    EXPECT_EQ(get("five"), nullptr);
    // The stored null is really there, which get alone could not show.
    EXPECT_TRUE(stored(id, "ten"));
    // Without a view the unknown store is reached and not found.
    const auto notFound = call("batch", R"({"operations":[{"op":"delete","storeId":"missing","key":"k"}]})");
    EXPECT_EQ(notFound, json(R"([{"ok":false,"error":"Store not found: missing"}])"));
}

// Pushes are not merged at the end of a batch. Each of the three writes brings its own update with
// the rows as they are at that point: a, then a and b, then b.
TEST_F(DataFixture, BatchNotifiesAfterEveryOperation) {
    PageRecorder page;
    handler->registerPushCallback(page.callback(), "V");
    // The subscription belongs to view "V", the one the callback was registered for. The batch
    // below carries no view at all, so updates follow the subscription and not the sender.
    call("subscribe", R"({"subscriptionId":"sub","storeIds":[")" + id + R"("]})", viewWith("*", "V"));
    int listened = 0;
    manager->addChangeListener(id, [&listened](std::string, std::string) -> Task<void> {
        ++listened;
        co_return;
    });
    EXPECT_EQ(call("batch", R"({"operations":[]})"), json("[]"));
    EXPECT_TRUE(page.messages->empty());

    call("batch", R"({"operations":[{"op":"set","storeId":")" + id + R"(","key":"a","value":{"n":1}},
                                   {"op":"set","storeId":")" + id + R"(","key":"b","value":{"n":2}},
                                   {"op":"delete","storeId":")" + id + R"(","key":"a"}]})");
    // Stops the test here if the count differs, since at() below would throw on a missing message.
    ASSERT_EQ(page.messages->size(), 3u);
    EXPECT_EQ(listened, 3);
    EXPECT_THAT(keysOf(page.messages->at(0).at("results")), ::testing::ElementsAre(id + "/a"));
    EXPECT_THAT(keysOf(page.messages->at(1).at("results")), ::testing::ElementsAre(id + "/a", id + "/b"));
    EXPECT_THAT(keysOf(page.messages->at(2).at("results")), ::testing::ElementsAre(id + "/b"));
}

// The store refuses these keys itself; the page receives them as the bridge's own errors.
TEST_F(DataFixture, KeysTheStoreRefusesReachThePageAsBridgeErrors) {
    // Creates the document whose file "a/b" and "a:b" would also use; without it the first case
    // would be an ordinary write.
    ASSERT_EQ(set("a_b", "1"), kOk);
    struct Case {
        const char* name;
        std::string type;
        std::string key;
        BridgeError::Kind kind;
        std::string message;
    } cases[] = {
        {"a second key of one document file", "set", "a/b", BridgeError::Kind::invalidParameter,
         "Invalid parameter 'key': the key a/b would use the document file of the existing key a_b"},
        {"a key holding NUL", "set", std::string("a\\u0000b"), BridgeError::Kind::invalidParameter,
         "Invalid parameter 'key': a key must not contain the NUL character"},
        {"a revert of a never-written key", "history.revert", "never", BridgeError::Kind::documentNotFound,
         "Document not found: never"},
    };
    for (const auto& c : cases) {
        // One payload serves both set and history.revert, since members an operation does not read
        // are ignored. The hash has the usual 64 digits but matches no change, and for a
        // never-written key the missing document is reported ahead of it.
        const std::string payload = R"({"storeId":")" + id + R"(","key":")" + c.key + R"(","value":2,"hash":")" +
                                    std::string(64, 'a') + R"("})";
        try {
            call(c.type, payload);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const BridgeError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name;
            EXPECT_EQ(error.message(), c.message) << c.name;
        }
    }
    // A batch reports the same refusal as text in the operation's result instead of throwing.
    // "a:b" is the second spelling that leads to the file of "a_b".
    const auto results = call("batch", R"({"operations":[{"op":"set","storeId":")" + id + R"(","key":"a:b","value":2}]})");
    EXPECT_EQ(results, json(R"([{"ok":false,"error":"Invalid parameter 'key': the key a:b would use the document file of the existing key a_b"}])"))
        << text(results);
}

TEST_F(DataFixture, PagesCannotChangeTheStoresMetaDocument) {
    const std::string refusal = "Invalid parameter 'key': _meta holds the store's name and tags and cannot be changed by a page";
    // Creating a store already writes this document, so there is a value to compare with
    // afterwards.
    const auto meta = stored(id, "_meta");
    ASSERT_TRUE(meta);
    const auto history = call("history", R"({"storeId":")" + id + R"(","key":"_meta"})").as_array();
    // The revert case needs the hash of a real change. With an invented one the request could fail
    // for the hash and the test would say nothing about the key.
    ASSERT_FALSE(history.empty());
    const std::string storeAndKey = R"("storeId":")" + id + R"(","key":"_meta")";
    struct Case {
        std::string type;
        std::string payload;
    } cases[] = {
        {"set", "{" + storeAndKey + R"(,"value":{"name":"Renamed","tags":["x"]}})"},
        {"delete", "{" + storeAndKey + "}"},
        {"history.revert", "{" + storeAndKey + R"(,"hash":")" + std::string(history.front().at("hash").as_string()) + R"("})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf(c.type, c.payload), refusal) << c.type;
        // The view selects the store, so the refusal comes from the key and not from the access
        // check.
        EXPECT_EQ(errorOf(c.type, c.payload, viewWith("#data")), refusal) << c.type << " from a view";
    }
    // In a batch only the operations on "_meta" fail.
    const auto results = call("batch", R"({"operations":[
        {"op":"set",)" + storeAndKey + R"(,"value":{"name":"Renamed","tags":[]}},
        {"op":"set","storeId":")" + id + R"(","key":"other","value":1},
        {"op":"delete",)" + storeAndKey + R"(}]})");
    EXPECT_EQ(results, json(R"([{"ok":false,"error":")" + refusal + R"("},{"ok":true,"error":null},)" +
                            R"({"ok":false,"error":")" + refusal + R"("}])"));
    EXPECT_EQ(stored(id, "_meta"), meta);
    // The value alone would not show a write that stored the same content again; the number of
    // changes would.
    EXPECT_EQ(call("history", R"({"storeId":")" + id + R"(","key":"_meta"})").as_array().size(), history.size());
    EXPECT_EQ(get("_meta"), meta->asAny()) << "reading it stays allowed";

    // The registry still writes it.
    runSync(manager->updateStoreName(id, "Renamed by the user"));
    // The new name arrives and the tags are kept, so the ban covers requests from pages and not
    // the registry's own writes.
    EXPECT_EQ(stored(id, "_meta"), JSONValue(JSONObject{{"name", "Renamed by the user"}, {"tags", JSONArray{"data"}}}));
}

// ---- Stores ----

TEST_F(AccessFixture, StoresListFollowsTheView) {
    // Even without a view the list leaves out the system store, although such a request may read
    // it by id.
    EXPECT_THAT(ids(call("stores.list", "{}")), ::testing::UnorderedElementsAre(work, personal, both));
    EXPECT_THAT(ids(call("stores.list", "{}", viewWith("#personal"))), ::testing::UnorderedElementsAre(personal, both));
    const auto listed = call("stores.list", "{}", viewWith("store:" + work));
    ASSERT_EQ(listed.as_array().size(), 1u);
    const auto& entry = listed.as_array()[0].as_object();
    // The id is wrapped by str() for the comparison with a JSON value.
    EXPECT_EQ(entry.at("id"), str(work));
    EXPECT_EQ(entry.at("name"), "Work");
    EXPECT_EQ(entry.at("tags"), json(R"(["work"])"));
    EXPECT_EQ(entry.at("isOfflineOnly"), false);
    EXPECT_TRUE(entry.at("createdAt").is_int64());
}

TEST_F(AccessFixture, StoresCreateReadsNameAndTags) {
    // Repeated tags are merged and the result is sorted: work, work, personal becomes personal,
    // work.
    const auto first = call("stores.create", R"({"name":"T","tags":["work","work","personal"]})");
    EXPECT_EQ(first.at("tags"), json(R"(["personal","work"])"));
    EXPECT_EQ(first.at("name"), "T");
    EXPECT_EQ(first.at("isOfflineOnly"), false);
    const std::string id(first.at("id").as_string());
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    EXPECT_TRUE(store(id));

    // Tags of the wrong form do not stop the creation. They are dropped as a whole, so ["a",1]
    // gives no tags rather than just "a". The name is required, but it may be empty.
    EXPECT_EQ(call("stores.create", R"({"name":"U","tags":"work"})").at("tags"), json("[]"));
    EXPECT_EQ(call("stores.create", R"({"name":"V","tags":["a",1]})").at("tags"), json("[]"));
    EXPECT_EQ(call("stores.create", R"({"name":""})").at("name"), "");
}

TEST_F(AccessFixture, StoresDeleteRemovesAnAllowedStore) {
    // The view selects the store by its tag, and that is enough to delete it.
    EXPECT_EQ(call("stores.delete", R"({"storeId":")" + work + R"("})", viewWith("#work")), kOk);
    EXPECT_FALSE(store(work));
    EXPECT_THAT(ids(call("stores.list", "{}")), ::testing::UnorderedElementsAre(personal, both));
    // Without a view the system store passes the check and the registry refuses it.
    EXPECT_NE(errorOf("stores.delete", R"({"storeId":"_system"})"), "<no error>");
    // The refusal must come before any part of the system store is removed.
    EXPECT_TRUE(store("_system"));
}

// ---- Subscriptions and pushes ----

struct PushFixture : DataFixture {
    PageRecorder pageA, pageB;
    // Both views select the same stores, so in the tests only their ids decide which page an
    // update goes to.
    ViewConfiguration viewA = viewWith("*", "VIEW-A");
    ViewConfiguration viewB = viewWith("*", "VIEW-B");
    // Members are initialised in the order they are declared, so the recorders and views have to
    // stand above the callbacks that use them.
    std::string callbackA = handler->registerPushCallback(pageA.callback(), viewA.id);
    std::string callbackB = handler->registerPushCallback(pageB.callback(), viewB.id);

    // `extra` is pasted in behind the storeIds list and must begin with a comma when it is not
    // empty. The view's id decides where updates go; nullopt makes a subscription without a view.
    value subscribe(const std::string& subscriptionId, const std::optional<ViewConfiguration>& view,
                    const std::string& extra = "") {
        return call("subscribe",
                    R"({"subscriptionId":")" + subscriptionId + R"(","storeIds":[")" + id + R"("])" + extra + "}",
                    view);
    }
};

TEST_F(PushFixture, CallbackIdsAreUpperCaseUuids) {
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(callbackA, uuid)) << callbackA;
    // Two registrations must never share an id, because unregistering goes by it.
    EXPECT_NE(callbackA, callbackB);
}

TEST_F(PushFixture, SubscribeReturnsFirstResultAndPushesGoToItsView) {
    put(id, "a", JSONObject{{"n", 1}});
    // The reply already holds the current rows, so a page needs no separate scan before it waits
    // for updates.
    const auto first = subscribe("s1", viewA, R"(,"query":{"prefix":"a"})");
    EXPECT_EQ(first, json(R"([{"storeId":")" + id + R"(","key":"a","value":{"n":1}}])"));

    set("a", R"({"n":2})");
    set("b", R"({"n":3})");  // outside the prefix: no re-run
    // Two writes but one message: "b" does not match the prefix. An update carries the full result
    // of the query, not just the changed row.
    ASSERT_EQ(pageA.messages->size(), 1u);
    EXPECT_EQ(value(pageA.messages->at(0)),
              json(R"({"type":"subscription-update","subscriptionId":"s1","results":[{"storeId":")" + id +
                   R"(","key":"a","value":{"n":2}}]})"));
    EXPECT_TRUE(pageB.messages->empty());
}

// Both requests come without a document, so they share one space of ids and the second
// subscription replaces the first, even across views.
TEST_F(PushFixture, LastSubscriberOfAnIdOwnsItsUpdates) {
    subscribe("same", viewA);
    subscribe("same", viewB);
    set("k", "[1]");
    EXPECT_TRUE(pageA.messages->empty());
    EXPECT_THAT(pageB.subscriptionIds(), ::testing::ElementsAre("same"));
}

// An update for a view whose page has gone is dropped. Handing it to page B would show one view's
// rows to another.
TEST_F(PushFixture, UpdatesNeverReachAnotherViewEvenAfterTheirPageLeft) {
    subscribe("mine", viewA);
    handler->unregisterPushCallback(callbackA);
    // Unregistering an unknown id does nothing, so a page may be dropped twice.
    handler->unregisterPushCallback("not-registered");
    set("k", "[1]");
    EXPECT_TRUE(pageA.messages->empty());
    EXPECT_TRUE(pageB.messages->empty());
}

// With no view to match against, the update goes to both registered pages.
TEST_F(PushFixture, SubscriptionWithoutViewGoesToEveryCallback) {
    subscribe("open", std::nullopt);
    set("k", "[1]");
    EXPECT_THAT(pageA.subscriptionIds(), ::testing::ElementsAre("open"));
    EXPECT_THAT(pageB.subscriptionIds(), ::testing::ElementsAre("open"));
}

TEST_F(PushFixture, SubscriptionOverDeniedStoresIsEmptyAndSilent) {
    put(id, "a", JSONObject{{"n", 1}});
    // This view has the id page A registered with, so the silence comes from the store selection
    // and not from a lack of a listener.
    EXPECT_EQ(subscribe("denied", viewWith("#other", viewA.id)), json("[]"));
    set("a", R"({"n":2})");
    EXPECT_TRUE(pageA.messages->empty());
}

TEST_F(PushFixture, UnsubscribeStopsUpdatesAndAcceptsUnknownIds) {
    subscribe("gone", viewA);
    EXPECT_EQ(call("unsubscribe", R"({"subscriptionId":"gone"})"), kOk);
    // An id that was never used is accepted too, so a page need not track whether its subscription
    // still exists.
    EXPECT_EQ(call("unsubscribe", R"({"subscriptionId":"never-used"})"), kOk);
    set("k", "[1]");
    EXPECT_TRUE(pageA.messages->empty());
}

// Two loads of a page: each numbers its subscriptions from 1, and the first load has gone.
struct DocumentFixture : PushFixture {
    PageRecorder firstLoad, secondLoad;

    DocumentFixture() {
        // Both callbacks share the view id and differ in the document. Page A's callback,
        // registered by PushFixture for the same view without a document, stays in place beside
        // them.
        handler->registerPushCallback(firstLoad.callback(), viewA.id, "load-1");
        handler->registerPushCallback(secondLoad.callback(), viewA.id, "load-2");
    }

    // Calls the handler directly in order to pass the document id, which puts the subscription id
    // in that document's own space.
    value subscribeIn(const std::string& documentId, const std::string& subscriptionId, const std::string& prefix) {
        const auto payload = json(R"({"subscriptionId":")" + subscriptionId + R"(","storeIds":[")" + id +
                                  R"("],"query":{"prefix":")" + prefix + R"("}})");
        return runSync(handler->handle("subscribe", payload, viewA, documentId));
    }
    // Collects the keys of the pushed rows. The tests write keys equal to the prefix subscribed
    // to, so a key tells which subscription an update came from.
    std::vector<std::string> prefixesOf(const PageRecorder& page) const {
        std::vector<std::string> keys;
        for (const auto& message : *page.messages) {
            for (const auto& row : message.at("results").as_array()) {
                keys.emplace_back(row.at("key").as_string());
            }
        }
        return keys;
    }
};

TEST_F(DocumentFixture, OneSubscriptionIdInTwoDocumentsIsTwoSubscriptions) {
    subscribeIn("load-1", "sub_1", "old");
    subscribeIn("load-2", "sub_1", "new");
    // The same id appears twice, once per document. Had the second subscription replaced the
    // first, as it does without documents, there would be one entry.
    EXPECT_EQ(handler->subscriptionManager()->activeSubscriptionIds(), (std::vector<std::string>{"sub_1", "sub_1"}));

    set("old", "[1]");
    set("new", "[2]");
    // A callback of one document hears that document only; the view's callback hears both.
    EXPECT_EQ(prefixesOf(firstLoad), std::vector<std::string>{"old"});
    EXPECT_EQ(prefixesOf(secondLoad), std::vector<std::string>{"new"});
    EXPECT_EQ(prefixesOf(pageA), (std::vector<std::string>{"old", "new"}));
    EXPECT_TRUE(pageB.messages->empty());

    // Unsubscribing in one document leaves the other's subscription of that id alone.
    const auto unsubscribe = json(R"({"subscriptionId":"sub_1"})");
    EXPECT_EQ(runSync(handler->handle("unsubscribe", unsubscribe, viewA, "load-1")), kOk);
    EXPECT_EQ(handler->subscriptionManager()->activeSubscriptionIds("load-2"), std::vector<std::string>{"sub_1"});
    EXPECT_TRUE(handler->subscriptionManager()->activeSubscriptionIds("load-1").empty());
}

// The subscriptions all match the key "k", so one write would update each of those still alive.
// Dropping a document removes both of its subscriptions at once and leaves the equal id in the
// other document, and the one without a document, alone.
TEST_F(DocumentFixture, ADroppedDocumentsSubscriptionsPushNothingMore) {
    subscribeIn("load-1", "sub_1", "k");
    subscribeIn("load-1", "sub_2", "k");
    subscribeIn("load-2", "sub_1", "k");
    subscribe("sub_1", viewA);  // a request without a document
    handler->dropSubscriptions("load-1");
    // A document that never subscribed can be dropped without effect.
    handler->dropSubscriptions("never-loaded");

    set("k", "[1]");
    EXPECT_TRUE(firstLoad.messages->empty());
    EXPECT_EQ(secondLoad.subscriptionIds(), std::vector<std::string>{"sub_1"});
    // Page A hears two updates, from load-2 and from the subscription without a document. The
    // second load hears only its own: a subscription without a document is not sent to a
    // document's callback.
    EXPECT_EQ(pageA.subscriptionIds(), (std::vector<std::string>{"sub_1", "sub_1"}));
    EXPECT_TRUE(handler->subscriptionManager()->activeSubscriptionIds("load-1").empty());
}

TEST_F(PushFixture, CleanupDropsCallbacksAndSubscriptions) {
    LogCapture logs;
    // Made without a view, so it would reach any callback, including the one registered after the
    // cleanup.
    subscribe("s", std::nullopt);
    runSync(handler->cleanup());
    EXPECT_TRUE(logs.contains("[BridgeHandler] Cleaned up all state"));
    // Registering again shows that the handler still works, and it makes the check below
    // meaningful: with no callback left, silence would not prove that the subscription is gone
    // too.
    const auto registered = handler->registerPushCallback(pageA.callback(), viewA.id);
    EXPECT_FALSE(registered.empty());
    set("k", "[1]");
    EXPECT_TRUE(pageA.messages->empty());
    EXPECT_TRUE(pageB.messages->empty());
}

TEST_F(DataFixture, DroppedHandlerPushesNothing) {
    PageRecorder page;
    handler->registerPushCallback(page.callback(), "V");
    call("subscribe", R"({"subscriptionId":"s","storeIds":[")" + id + R"("]})");
    // Keeps the subscription manager alive past the handler, as an unfinished write might.
    const auto subscriptions = handler->subscriptionManager();
    handler.reset();
    // The subscription is still known here, but its way to the page led through the handler. The
    // notification must come to nothing without touching the destroyed object.
    runSync(subscriptions->notifyWrite(id, "k"));
    EXPECT_TRUE(page.messages->empty());
}

// ---- History ----

struct HistoryFixture : DataFixture {
    value history(const std::string& key) {
        return call("history", R"({"storeId":")" + id + R"(","key":")" + key + R"("})");
    }
    std::string hashPayload(const std::string& key, const std::string& hash) const {
        return R"({"storeId":")" + id + R"(","key":")" + key + R"(","hash":")" + hash + R"("})";
    }
};

TEST_F(HistoryFixture, HistoryListsChangesWithMillisecondsAndNullMessages) {
    // A key without a document has an empty history; it is not an error.
    EXPECT_EQ(history("never"), json("[]"));
    // The lower bound is cut to a whole second further down: 1700000000789 / 1000 * 1000 is
    // 1700000000000.
    const auto before = StoreMetadata::millisecondsSince1970(std::chrono::system_clock::now());
    set("k", R"({"v":1})");
    set("k", R"({"v":2})");
    const auto after = StoreMetadata::millisecondsSince1970(std::chrono::system_clock::now());
    const auto entries = history("k");
    // One entry per write, though both writes went to the same key.
    ASSERT_EQ(entries.as_array().size(), 2u);
    for (const auto& entry : entries.as_array()) {
        const auto& object = entry.as_object();
        // Exactly three members, so a new one would have to be added here as well.
        EXPECT_EQ(object.size(), 3u);
        EXPECT_TRUE(std::regex_match(std::string(object.at("hash").as_string()), std::regex("[0-9a-f]{64}")));
        // Milliseconds since 1970; the change may have kept whole seconds only.
        EXPECT_GE(object.at("timestamp").as_int64(), before / 1000 * 1000);
        EXPECT_LE(object.at("timestamp").as_int64(), after);
        EXPECT_EQ(object.at("message"), nullptr);
    }
}

TEST_F(HistoryFixture, GetAtAndRevert) {
    set("k", R"({"v":1})");
    set("k", R"({"v":2})");
    // Entries run from the oldest to the newest, so index 0 is the first write.
    const std::string firstHash(history("k").as_array()[0].at("hash").as_string());
    EXPECT_EQ(call("history.getAt", hashPayload("k", firstHash)), json(R"({"v":1})"));
    // A hash that matches no change reads as null, and so does a real hash asked of another key.
    // Only a revert treats these as errors.
    EXPECT_EQ(call("history.getAt", hashPayload("k", std::string(64, 'a'))), nullptr);
    EXPECT_EQ(call("history.getAt", hashPayload("never", firstHash)), nullptr);

    PageRecorder page;
    handler->registerPushCallback(page.callback(), "V");
    call("subscribe", R"({"subscriptionId":"s","storeIds":[")" + id + R"("]})", viewWith("*", "V"));
    int listened = 0;
    manager->addChangeListener(id, [&listened](std::string, std::string) -> Task<void> {
        ++listened;
        co_return;
    });
    EXPECT_EQ(call("history.revert", hashPayload("k", firstHash)), kOk);
    EXPECT_EQ(get("k"), json(R"({"v":1})"));
    // A revert does not cut the history: it adds a third change that brings the old value back, so
    // the second version can still be reached.
    EXPECT_EQ(history("k").as_array().size(), 3u);
    ASSERT_EQ(page.messages->size(), 1u);
    EXPECT_EQ(page.messages->at(0).at("results").as_array()[0].at("value"), json(R"({"v":1})"));
    // Subscribed pages are told of a revert, but the manager's change listeners are not called,
    // unlike with set and delete.
    EXPECT_EQ(listened, 0);
}

// The document is looked up before the change: with a hash that is unknown either way, the error
// names the hash for an existing key and the document for a missing one.
TEST_F(HistoryFixture, RevertFailures) {
    set("k", R"({"v":1})");
    const std::string unknown(64, 'b');
    EXPECT_EQ(errorOf("history.revert", hashPayload("k", unknown)), "Change not found: " + unknown);
    EXPECT_EQ(errorOf("history.revert", hashPayload("never", unknown)), "Document not found: never");
    EXPECT_EQ(errorOf("history", R"({"storeId":"nope","key":"k"})"), "Store not found: nope");
    // A failed revert leaves the current value as it was.
    EXPECT_EQ(get("k"), json(R"({"v":1})"));
}

// ---- Sync operations of a namespace without a sync engine ----

TEST_F(DataFixture, SyncOperationsWithoutAnEngine) {
    EXPECT_EQ(call("sync.status", "{}"), json(R"({"connected":false})"));
    EXPECT_EQ(call("sync.disconnect", "{}"), kOk);
    EXPECT_EQ(call("sync.syncStore", R"({"storeId":")" + id + R"("})"), kOk);
    EXPECT_NE(errorOf("sync.connect", R"({"url":"ws://127.0.0.1:7070"})"), "<no error>");
}

}  // namespace
}  // namespace folivar::test
