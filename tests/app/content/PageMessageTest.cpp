#include "app/content/PageMessage.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>

namespace folivar {
namespace {

TEST(PageMessageParse, AcceptsTheEnvelopeOnly) {
    struct Case {
        std::string body;
        std::optional<std::int64_t> id;  // nothing: dropped
        std::string type = {};
    };
    std::vector<Case> cases = {
        {R"({"id":1,"type":"get","payload":{"storeId":"s","key":"k"}})", 1, "get"},
        {R"({"id":7,"type":"","payload":{},"extra":true})", 7, ""},
        {R"({"id":3.0,"type":"x","payload":{}})", 3, "x"},
        {R"({"id":-2,"type":"x","payload":{}})", -2, "x"},
        {R"({"id":9223372036854775807,"type":"x","payload":{}})", 9223372036854775807, "x"},
        {R"({"id":"1","type":"get","payload":{}})", std::nullopt},
        {R"({"id":1.5,"type":"get","payload":{}})", std::nullopt},
        {R"({"id":true,"type":"get","payload":{}})", std::nullopt},
        {R"({"id":null,"type":"get","payload":{}})", std::nullopt},
        {R"({"id":1e21,"type":"get","payload":{}})", std::nullopt},
        {R"({"id":18446744073709551615,"type":"get","payload":{}})", std::nullopt},
        {R"({"type":"get","payload":{}})", std::nullopt},
        {R"({"id":1,"payload":{}})", std::nullopt},
        {R"({"id":1,"type":7,"payload":{}})", std::nullopt},
        {R"({"id":1,"type":"get"})", std::nullopt},
        {R"({"id":1,"type":"get","payload":[]})", std::nullopt},
        {R"({"id":1,"type":"get","payload":null})", std::nullopt},
        {R"({"id":1,"type":"get","payload":"{}"})", std::nullopt},
        {R"([1,"get",{}])", std::nullopt},
        {R"("text")", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
        {R"({"id":1,"type":"get","payload":{}} trailing)", std::nullopt},
    };
    for (const auto& c : cases) {
        auto message = PageMessage::parse(c.body);
        ASSERT_EQ(message.has_value(), c.id.has_value()) << c.body;
        if (!message) continue;
        EXPECT_EQ(message->id, *c.id) << c.body;
        EXPECT_EQ(message->type, c.type) << c.body;
    }
}

TEST(PageMessageParse, KeepsThePayloadAsSent) {
    auto message = PageMessage::parse(R"({"id":4,"type":"set","payload":{"storeId":"s","key":"k","value":{"n":[1,2.5,null,"t"]}}})");
    ASSERT_TRUE(message);
    EXPECT_EQ(boost::json::value(message->payload),
              boost::json::parse(R"({"storeId":"s","key":"k","value":{"n":[1,2.5,null,"t"]}})"));
}

TEST(PageMessageParse, ValuesNestedAsDeeplyAsAStoredValueMayBeArePassedOn) {
    auto nested = [](int depth) {
        return R"({"id":1,"type":"set","payload":{"value":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
    };
    EXPECT_TRUE(PageMessage::parse(nested(400)));
    EXPECT_FALSE(PageMessage::parse(nested(100000)));
}

}  // namespace
}  // namespace folivar
