/*
 * Holds a scan query to one JSON form in both directions: an absent prefix or filter gets no key,
 * while an empty one is written out, so the two stay distinct after a round trip.
 */
#include "core/index/ScanQuery.h"

#include <gtest/gtest.h>

namespace folivar {
namespace {

TEST(ScanQuery, JsonFormOmitsAbsentFields) {
    struct Case {
        ScanQuery query;
        const char* text;
    } cases[] = {
        {ScanQuery{}, "{}"},
        {ScanQuery{"todo:", std::nullopt}, R"({"prefix":"todo:"})"},
        {ScanQuery{std::nullopt, JSONObject{{"type", "task"}, {"done", false}}},
         R"({"filter":{"done":false,"type":"task"}})"},
        {ScanQuery{"", JSONObject{}}, R"({"filter":{},"prefix":""})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.query.toJSON().encode(), c.text);
        EXPECT_TRUE(ScanQuery::fromJSON(JSONValue::decode(c.text)) == c.query) << c.text;
    }
    // An explicit null reads as absence, but a member of the wrong type, or a root that is no
    // object, is refused.
    EXPECT_TRUE(ScanQuery::fromJSON(JSONValue::decode(R"({"prefix":null,"filter":null})")) == ScanQuery{});
    EXPECT_THROW(ScanQuery::fromJSON(JSONValue::decode(R"({"prefix":1})")), JSONDecodingError);
    EXPECT_THROW(ScanQuery::fromJSON(JSONValue::decode(R"({"filter":[]})")), JSONDecodingError);
    EXPECT_THROW(ScanQuery::fromJSON(JSONValue::decode("[]")), JSONDecodingError);
}

}  // namespace
}  // namespace folivar
