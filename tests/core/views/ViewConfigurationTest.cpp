/*
 * Checks how a view configuration is written to its stored JSON form and to the page dictionary,
 * how it is read back, and how two of them compare. The writing tests start from view(), a fully
 * filled value, while most reading tests start from record(), a minimal valid object with chosen
 * fields replaced or added. Reading is strict about the four required texts and lenient about the
 * rest, where a missing or mistyped field gets a default instead of rejecting the record.
 */
#include "core/views/ViewConfiguration.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace folivar {
namespace {

using namespace std::chrono;

// Entries in extra win over the defaults: record({{"name", 5}}) yields a numeric name, which
// emplace would have left as "Work". Keys not among the four are simply added.
JSONObject record(JSONObject extra = {}) {
    JSONObject object{{"id", "V1"}, {"appId", "app"}, {"name", "Work"}, {"stores", "#work"}};
    for (auto& [key, value] : extra) object.insert_or_assign(key, std::move(value));
    return object;
}

// The time carries 900 microseconds beyond the whole millisecond, so the expected
// 1'700'000'000'123 also shows that writing drops the remainder; rounding would give 124 at the
// end.
ViewConfiguration view(std::optional<std::string> writeStoreId) {
    return ViewConfiguration{"V1", "app", "Work", "#work|store:S", std::move(writeStoreId),
                             JSONObject{{"limit", 3}, {"nested", JSONObject{{"on", true}}}},
                             Timestamp(milliseconds(1'700'000'000'123) + microseconds(900))};
}

TEST(ViewConfiguration, StoredFormHasWriteStoreOnlyWhenSet) {
    const auto stored = view(std::nullopt).toJSONValue();
    // The whole object is compared, so a writeStoreId key holding null would fail here just as a
    // wrong value would.
    const auto expected = JSONValue(JSONObject{{"id", "V1"},
                                               {"appId", "app"},
                                               {"name", "Work"},
                                               {"stores", "#work|store:S"},
                                               {"config", JSONObject{{"limit", 3}, {"nested", JSONObject{{"on", true}}}}},
                                               {"createdAt", 1'700'000'000'123}});
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(*view("S").toJSONValue()["writeStoreId"], JSONValue("S"));
    EXPECT_EQ(view("S").toJSONValue().objectValue()->size(), 7u);
}

TEST(ViewConfiguration, PageFormAlwaysHoldsSevenKeysWithNullWriteStore) {
    const auto page = view(std::nullopt).toDictionary();
    EXPECT_EQ(page.size(), 7u);
    // Unlike the stored form, the page form keeps the key and sets it to null. The assertion stops
    // the test before at() is called on an absent key.
    ASSERT_TRUE(page.contains("writeStoreId"));
    EXPECT_TRUE(page.at("writeStoreId").is_null());
    EXPECT_EQ(page.at("createdAt"), 1'700'000'000'123);
    EXPECT_EQ(page.at("stores"), "#work|store:S");
    EXPECT_EQ(page.at("config").at("nested").at("on"), true);
    EXPECT_EQ(page.at("config").at("limit"), 3);
    EXPECT_EQ(view("S").toDictionary().at("writeStoreId"), "S");
}

TEST(ViewConfiguration, ReadingRequiresTheFourTexts) {
    // Three groups: values that are not objects, objects lacking one required text each, and
    // complete records where one of those texts has another type.
    const JSONValue rejected[] = {
        JSONValue(JSONArray{}),
        JSONValue("view"),
        JSONValue(nullptr),
        JSONObject{{"appId", "app"}, {"name", "n"}, {"stores", "*"}},
        JSONObject{{"id", "V"}, {"name", "n"}, {"stores", "*"}},
        JSONObject{{"id", "V"}, {"appId", "app"}, {"stores", "*"}},
        JSONObject{{"id", "V"}, {"appId", "app"}, {"name", "n"}},
        record({{"name", 5}}),
        record({{"id", nullptr}}),
        record({{"stores", JSONArray{"#a"}}}),
    };
    for (const auto& value : rejected) {
        SCOPED_TRACE(value.encode());
        EXPECT_FALSE(ViewConfiguration::from(value));
    }
}

TEST(ViewConfiguration, ReadingFallsBackForTheOptionalFields) {
    struct Case {
        const char* name;
        JSONObject extra;
        std::optional<std::string> writeStoreId;
        JSONObject config;
    };
    // A write store that is not text reads as none, and a config that is not an object reads as an
    // empty one; in both cases the record itself is still accepted.
    const Case cases[] = {
        {"absent", {}, std::nullopt, {}},
        {"text write store", {{"writeStoreId", "S"}}, "S", {}},
        {"null write store", {{"writeStoreId", nullptr}}, std::nullopt, {}},
        {"numeric write store", {{"writeStoreId", 4}}, std::nullopt, {}},
        {"array config", {{"config", JSONArray{1, 2}}}, std::nullopt, {}},
        {"object config", {{"config", JSONObject{{"a", 1}}}}, std::nullopt, {{"a", 1}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto read = ViewConfiguration::from(record(testCase.extra));
        // Must hold before the checks below dereference the optional.
        ASSERT_TRUE(read);
        EXPECT_EQ(read->id, "V1");
        EXPECT_EQ(read->appId, "app");
        EXPECT_EQ(read->name, "Work");
        EXPECT_EQ(read->stores, "#work");
        EXPECT_EQ(read->writeStoreId, testCase.writeStoreId);
        EXPECT_EQ(read->config, testCase.config);
    }
}

TEST(ViewConfiguration, CreationTimeReadsIntegerAndFractionalMilliseconds) {
    const auto integral = ViewConfiguration::from(record({{"createdAt", 1'500}}));
    EXPECT_EQ(integral->createdAt, Timestamp(milliseconds(1'500)));

    const auto fractional = ViewConfiguration::from(record({{"createdAt", 1'500.25}}));
    // 1'500.25 ms is 1'500'250 microseconds, so the fraction survives reading even though writing
    // cuts it off.
    EXPECT_EQ(fractional->createdAt, Timestamp(microseconds(1'500'250)));
    // Written back, only whole milliseconds remain.
    EXPECT_EQ(*fractional->toJSONValue()["createdAt"], JSONValue(1'500));

    const auto before1970 = ViewConfiguration::from(record({{"createdAt", -1.5}}));
    // The cut goes toward zero: -1.5 becomes -1, where rounding down would give -2.
    EXPECT_EQ(*before1970->toJSONValue()["createdAt"], JSONValue(-1));

    // Beyond the clock's range: held at its ends, so the order of records is kept.
    EXPECT_EQ(ViewConfiguration::from(record({{"createdAt", 1e300}}))->createdAt, Timestamp::max());
    EXPECT_EQ(ViewConfiguration::from(record({{"createdAt", -1e300}}))->createdAt, Timestamp::min());
    // The integer path needs the same limit: INT64_MAX fits as a count of milliseconds, but
    // converting it to the clock's finer ticks would overflow.
    EXPECT_EQ(ViewConfiguration::from(record({{"createdAt", INT64_MAX}}))->createdAt, Timestamp::max());
}

TEST(ViewConfiguration, CreationTimeOtherwiseIsTheTimeOfReading) {
    // Neither a date text nor a boolean is interpreted as a time; each is treated like a missing
    // value.
    const JSONValue odd[] = {JSONValue("2024-01-01"), JSONValue(true), JSONValue(nullptr)};
    for (const auto& value : odd) {
        SCOPED_TRACE(value.encode());
        // The two clock readings bracket the call, so the substituted time must have been taken
        // during it.
        const auto before = system_clock::now();
        const auto read = ViewConfiguration::from(record({{"createdAt", value}}));
        const auto after = system_clock::now();
        ASSERT_TRUE(read);
        EXPECT_GE(read->createdAt, before);
        EXPECT_LE(read->createdAt, after);
    }
    const auto before = system_clock::now();
    const auto missing = ViewConfiguration::from(record());
    EXPECT_GE(missing->createdAt, before);
}

TEST(ViewConfiguration, IdentityIsTheIdAlone) {
    auto first = view(std::nullopt);
    auto second = view("S");
    second.name = "Other";
    second.stores = "*";
    EXPECT_EQ(first, second);
    // The set relies on the hash agreeing with equality. Both must ignore name, stores and
    // writeStoreId, or the two objects could end up as separate entries.
    std::unordered_set<ViewConfiguration> set{first, second};
    EXPECT_EQ(set.size(), 1u);
    second.id = "V2";
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace folivar
