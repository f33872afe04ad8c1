/*
 * Sends the bridge malformed, oversized and random requests and checks that it refuses them with a
 * message, or takes them whole, and stays usable. Refusals mostly go through refused(), which
 * compares snapshots of the root folder around the request, so a partial write shows up even when
 * the error text is right. Requests are built as JSON values rather than parsed from text, because
 * a parser would turn away much of this input before the bridge saw it. Tests then read the store
 * back to see that refused values left nothing behind.
 */
#include "BridgeTestSupport.h"

#include <cmath>
#include <limits>
#include <random>

namespace folivar::test {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// The bytes FF and FE occur nowhere in valid UTF-8.
const std::string kBadUTF8 = "bad\xff\xfe";
const std::string kSurrogate = "\xed\xa0\x80";  // U+D800 written as UTF-8
// A two-byte spelling of "/" (U+002F), which UTF-8 allows only as the single byte 2F. A lenient
// decoder would let a slash through in this form.
const std::string kOverlong = "\xc0\xaf";

// Wraps the number 1 in the given count of arrays: depth 0 gives 1, depth 2 gives [[1]]. Each
// round moves the value built so far into the new array, so deep nesting is not copied again and
// again.
value nestedArrays(int depth) {
    value v = 1;
    for (int i = 0; i < depth; ++i) v = array{std::move(v)};
    return v;
}

struct BadInputFixture : BridgeFixture {
    // Initialised after the BridgeFixture base, whose create() it calls.
    std::string id = create("Data", {"data"}).id;

    object request(std::string key, value v) const {
        return object{{"storeId", id}, {"key", std::move(key)}, {"value", std::move(v)}};
    }
    // The message of a refused request, checking that it changed no file.
    std::string refused(const std::string& type, const value& payload) {
        // Taken before the request, so that files made by the fixture itself are not counted as
        // changes.
        const auto before = snapshot(root.path());
        auto message = errorOf(type, payload);
        EXPECT_EQ(snapshot(root.path()), before) << type << " " << message;
        return message;
    }
};

TEST_F(BadInputFixture, TextThatIsNotUTF8IsRefusedNamingItsParameter) {
    auto invalid = [](const std::string& name) {
        return "Invalid parameter '" + name + "': holds text that is not valid Unicode";
    };
    // Each kind of bad text goes through the same twelve requests, so 36 refusals in all. The
    // cases are rebuilt per round because the payloads contain the text.
    for (const auto& bad : {kBadUTF8, kSurrogate, kOverlong}) {
        struct Case {
            std::string type;
            value payload;
            std::string parameter;
        };
        // The bad text sits at the top of a parameter, inside an array or object, and in a member
        // name. The error names the outermost parameter in each case: {"nested":[1,bad]} under
        // "value" is reported as 'value'.
        const std::vector<Case> cases = {
            {"set", object{{"storeId", bad}, {"key", "k"}, {"value", 1}}, "storeId"},
            {"set", request(bad, 1), "key"},
            {"set", request("k", str(bad)), "value"},
            {"set", request("k", object{{"nested", array{1, bad}}}), "value"},
            {"set", request("k", object{{bad, 1}}), "value"},
            {"get", object{{"storeId", id}, {"key", bad}}, "key"},
            {"history.getAt", object{{"storeId", id}, {"key", "k"}, {"hash", bad}}, "hash"},
            {"scan", object{{"storeIds", array{id, bad}}}, "storeIds"},
            {"stores.create", object{{"name", bad}}, "name"},
            {"stores.create", object{{"name", "n"}, {"tags", array{"t", bad}}}, "tags"},
            {"subscribe", object{{"subscriptionId", bad}, {"storeIds", array{id}}}, "subscriptionId"},
            {"sync.connect", object{{"url", "ws://127.0.0.1:7070/" + bad}}, "url"},
        };
        for (const auto& c : cases) EXPECT_EQ(refused(c.type, c.payload), invalid(c.parameter)) << c.type;
    }
    EXPECT_EQ(stored(id, "k"), std::nullopt);
    // Absent, or of another form, they stay missing.
    EXPECT_EQ(refused("set", object{{"storeId", id}, {"key", 1}, {"value", 1}}), "Missing required parameter: key");
    // One element that is no string makes the whole list count as missing, while a string with bad
    // bytes, as in the cases above, is reported as invalid.
    EXPECT_EQ(refused("scan", object{{"storeIds", array{id, 1}}}), "Missing required parameter: storeIds");
}

// A batch answers with one result per operation, in order, so bad text must not fail the request
// as a whole. Bad text in a parameter's value names that parameter; a bad member name makes the
// operation's format invalid, even beside complete and valid parameters as in the one for "named".
TEST_F(BadInputFixture, BadTextInsideBatchOperationsFailsOnlyThatOperation) {
    const value payload = object{{"operations", array{
                                                    object{{"op", "set"}, {"storeId", id}, {"key", kBadUTF8}, {"value", 1}},
                                                    object{{"op", "set"}, {"storeId", id}, {"key", "k"}, {"value", kBadUTF8}},
                                                    object{{"op", "set"}, {"storeId", id}, {"key", "ok"}, {"value", 2}},
                                                    object{{kBadUTF8, 1}},
                                                    object{{"op", "set"}, {"storeId", id}, {"key", "named"}, {"value", 3}, {kSurrogate, 1}},
                                                    object{{"op", "set"}, {"storeId", id}, {"key", "after"}, {"value", 4}},
                                                }}};
    const auto results = call("batch", payload);
    EXPECT_EQ(results, json(R"([{"ok":false,"error":"Invalid parameter 'key': holds text that is not valid Unicode"},
                                {"ok":false,"error":"Invalid parameter 'value': holds text that is not valid Unicode"},
                                {"ok":true,"error":null},
                                {"ok":false,"error":"Invalid operation format"},
                                {"ok":false,"error":"Invalid operation format"},
                                {"ok":true,"error":null}])"));
    EXPECT_EQ(stored(id, "k"), std::nullopt);
    EXPECT_EQ(stored(id, "ok"), JSONValue(2));
    EXPECT_EQ(stored(id, "named"), std::nullopt);
    // The operation after the last refused one still ran.
    EXPECT_EQ(stored(id, "after"), JSONValue(4));
}

TEST_F(BadInputFixture, BadTextInAQueryIsIgnoredLikeAnyOtherForm) {
    put(id, "a", JSONObject{{"n", 1}});
    const value payload = object{{"storeIds", array{id}}, {"query", object{{"prefix", kBadUTF8}, {"filter", object{{"n", kBadUTF8}}}}}};
    // The filter asks for an "n" equal to the bad text, which the stored 1 is not. The row comes
    // back only because both the prefix and the filter were dropped.
    EXPECT_EQ(call("scan", payload).as_array().size(), 1u);
}

TEST_F(BadInputFixture, NestingBeyondTheLimitIsRefused) {
    // The host cannot even read such text.
    EXPECT_THROW(json(std::string(JSONValue::kMaxDepth + 1, '[') + std::string(JSONValue::kMaxDepth + 1, ']')),
                 std::exception);
    // A value handed over directly is refused rather than cut short, with the reason.
    const std::string tooDeep = "Invalid parameter 'value': nested deeper than 512 levels of arrays and objects";
    // The message spells the limit out as a number, so a change of kMaxDepth has to be made in
    // that text too.
    EXPECT_EQ(refused("set", request("k", nestedArrays(JSONValue::kMaxDepth + 1))), tooDeep);
    // Objects count as levels as well: kMaxDepth arrays inside one object are kMaxDepth + 1
    // levels.
    EXPECT_EQ(refused("set", request("k", object{{"a", nestedArrays(JSONValue::kMaxDepth)}})), tooDeep);
    const value batch = object{{"operations", array{
                                                  object{{"op", "set"}, {"storeId", id}, {"key", "k"}, {"value", nestedArrays(JSONValue::kMaxDepth + 1)}},
                                                  object{{"op", "set"}, {"storeId", id}, {"key", "shallow"}, {"value", 1}},
                                              }}};
    // Only the deep operation fails; its neighbour in the batch is carried out.
    EXPECT_EQ(call("batch", batch), json(R"([{"ok":false,"error":")" + tooDeep + R"("},{"ok":true,"error":null}])"));
    EXPECT_EQ(stored(id, "k"), std::nullopt);
}

TEST_F(BadInputFixture, DeepButAllowedValuesRoundTrip) {
    const auto deep = nestedArrays(100);
    EXPECT_EQ(call("set", request("deep", deep)), json(R"({"ok":true})"));
    EXPECT_EQ(call("get", object{{"storeId", id}, {"key", "deep"}}), deep);
}

TEST_F(BadInputFixture, HugeValuesAreStoredWhole) {
    // 4 << 20 is 4,194,304 characters. The whole text is compared after reading, so a silent cut
    // would fail the test.
    const std::string big(4 << 20, 'x');
    EXPECT_EQ(call("set", request("big", str(big))), json(R"({"ok":true})"));
    EXPECT_EQ(call("get", object{{"storeId", id}, {"key", "big"}}), str(big));

    // A wide value beside the long one: many small elements, with their order checked too.
    array many;
    for (int i = 0; i < 20000; ++i) many.emplace_back(i);
    EXPECT_EQ(call("set", request("many", many)), json(R"({"ok":true})"));
    EXPECT_EQ(call("get", object{{"storeId", id}, {"key", "many"}}), value(many));
}

TEST_F(BadInputFixture, NumbersThatJSONCannotHoldAreRefused) {
    for (const double number : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()}) {
        // "<no error>" is what errorOf gives for a request that succeeded. The wording of the
        // refusal is left open here, but refused() still checks that no file changed.
        EXPECT_NE(refused("set", request("k", object{{"n", number}})), "<no error>");
    }
    EXPECT_EQ(stored(id, "k"), std::nullopt);
}

TEST_F(BadInputFixture, HugeIdsAndKeysGetAnErrorReply) {
    // 1 << 20 is 1,048,576 characters, far longer than a file name may be, so the id must be
    // turned down without a file error coming out instead.
    const std::string hugeId(1 << 20, 's');
    EXPECT_EQ(refused("get", object{{"storeId", hugeId}, {"key", "k"}}), "Store not found: " + hugeId);
    // Ids that would lead to another folder if used as a path are answered like any unknown store.
    EXPECT_EQ(refused("get", object{{"storeId", "../" + id}, {"key", "k"}}), "Store not found: ../" + id);
    EXPECT_EQ(refused("set", object{{"storeId", "."}, {"key", "k"}, {"value", 1}}), "Store not found: .");
    // A scan skips ids that name no store rather than failing on them.
    EXPECT_EQ(call("scan", object{{"storeIds", array{hugeId, "..", ""}}}), json("[]"));
}

// Random requests of every operation, built from members of random forms: each one either
// succeeds or fails with an error that has a message, and the handler stays usable.
TEST_F(BadInputFixture, RandomPayloadsNeverCrash) {
    const std::vector<std::string> types = {"stores.list", "stores.create", "stores.delete", "get", "set",
                                            "delete", "scan", "batch", "subscribe", "unsubscribe", "history",
                                            "history.getAt", "history.revert", "sync.connect", "sync.disconnect",
                                            "sync.syncStore", "sync.status"};
    const std::vector<std::string> members = {"storeId", "key", "value", "storeIds", "query", "operations",
                                              "subscriptionId", "hash", "name", "tags", "url", "op"};
    // The fixed seed gives the same requests on each run with the same standard library, so a
    // failure can be repeated.
    std::mt19937 random(20261216);
    // Gives an index from 0 to n - 1; n must be at least 1, or n - 1 would wrap around.
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    // A std::function, because the lambda calls itself by name.
    std::function<value(int)> randomValue = [&](int depth) -> value {
        // Beyond depth 3 the pick is limited to cases 0 to 6, which hold no arrays or objects, so
        // the recursion ends at depth 4. Above that, 8 and 9 both fall to the default, making
        // objects twice as likely as arrays.
        switch (pick(depth > 3 ? 7 : 10)) {
            case 0: return nullptr;
            case 1: return pick(2) == 0;
            case 2: return static_cast<std::int64_t>(random()) - 1000;
            case 3: return 1.5;
            case 4: return str(id);
            case 5: return str(kBadUTF8);
            case 6: return str("k" + std::to_string(pick(3)));
            case 7: {
                array a;
                // The count is drawn once, at the start of the loop: 0 to 3 elements.
                for (std::size_t i = pick(4); i > 0; --i) a.push_back(randomValue(depth + 1));
                return a;
            }
            default: {
                object o;
                // A name drawn twice overwrites its earlier value, so the object may end up with
                // fewer members than drawn.
                for (std::size_t i = pick(5); i > 0; --i) o[members[pick(members.size())]] = randomValue(depth + 1);
                return o;
            }
        }
    };
    // Drawn once for the whole run: either a view that selects the fixture's store or one whose
    // expression cannot be parsed. Half of the requests then go without a view.
    const auto view = viewWith(pick(2) ? "#data" : "#");
    for (int i = 0; i < 1500; ++i) {
        const auto& type = types[pick(types.size())];
        object payload;
        for (std::size_t n = pick(6); n > 0; --n) payload[members[pick(members.size())]] = randomValue(0);
        try {
            runSync(handler->handle(type, payload, pick(2) ? std::optional(view) : std::nullopt));
        } catch (const std::exception& error) {
            // The payload is printed with the failure, so the request can be replayed on its own.
            // Anything thrown that is no std::exception is not caught here and fails the test.
            EXPECT_STRNE(error.what(), "") << type << " " << boost::json::serialize(payload);
        }
    }
    // Some of the requests deleted the store; a fresh one works as usual.
    id = create("After").id;
    EXPECT_EQ(call("set", request("after", 1)), json(R"({"ok":true})"));
    EXPECT_EQ(call("get", object{{"storeId", id}, {"key", "after"}}), 1);
}

}  // namespace
}  // namespace folivar::test
