/*
 * Checks the script texts that carry answers and pushed messages into a page through calls on
 * `window.folivar`. An error is written as a single-quoted JavaScript literal and a result as
 * JSON. A value that JSON cannot hold turns into `null` in an answer, while a push then gives no
 * script at all.
 */
#include "app/content/ScriptCall.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace folivar {
namespace {

TEST(ScriptCallRespond, WritesIdErrorLiteralAndJsonResult) {
    struct Case {
        std::int64_t id;
        std::optional<std::string> error;
        std::optional<boost::json::value> result;
        std::string expected;
    };
    // No result and a JSON null look the same, but an empty error stays an error: `''` and not
    // `null`. A single NaN or a single member name that is not valid UTF-8 turns the whole result
    // into `null`. The id 9007199254740993 is 2^53 + 1, which a double cannot hold, so it shows
    // that ids are written as integers.
    std::vector<Case> cases = {
        {1, std::nullopt, boost::json::value(boost::json::object{{"ok", true}}),
         R"(window.folivar._respond(1, null, {"ok":true});)"},
        {2, std::nullopt, std::nullopt, "window.folivar._respond(2, null, null);"},
        {3, std::nullopt, boost::json::value(nullptr), "window.folivar._respond(3, null, null);"},
        {4, std::nullopt, boost::json::value("text"), R"(window.folivar._respond(4, null, "text");)"},
        {5, std::nullopt, boost::json::value(42), "window.folivar._respond(5, null, 42);"},
        {6, std::nullopt, boost::json::value(false), "window.folivar._respond(6, null, false);"},
        {7, std::nullopt, boost::json::parse(R"([{"a":[1,"x"]}])"), R"(window.folivar._respond(7, null, [{"a":[1,"x"]}]);)"},
        {8, "Unknown message type: GET", std::nullopt,
         "window.folivar._respond(8, 'Unknown message type: GET', null);"},
        {9, "", std::nullopt, "window.folivar._respond(9, '', null);"},
        {-3, std::nullopt, boost::json::value(std::numeric_limits<double>::infinity()),
         "window.folivar._respond(-3, null, null);"},
        {10, std::nullopt, boost::json::value(boost::json::array{1, std::nan("")}),
         "window.folivar._respond(10, null, null);"},
        {11, std::nullopt, boost::json::value(boost::json::object{{"bad\xff", 1}}),
         "window.folivar._respond(11, null, null);"},
        {12, std::nullopt, boost::json::value("bad \xc3"), "window.folivar._respond(12, null, null);"},
        {9007199254740993, std::nullopt, boost::json::value("\xE2\x80\xA8"),
         "window.folivar._respond(9007199254740993, null, \"\xE2\x80\xA8\");"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScriptCall::respond(c.id, c.error, c.result), c.expected) << c.expected;
    }
}

TEST(ScriptCallLiteral, EscapesWhatWouldEndOrBreakTheLiteral) {
    struct Case {
        std::string text;
        std::string literal;
    };
    // The backslash has to be escaped along with the quote: if only the quote in `\'` were, the
    // result `\\'` would be one backslash and then the end of the literal. U+2028 and U+2029 count
    // as line ends in older JavaScript engines. U+2027 shares their first two bytes and must pass
    // unchanged.
    std::vector<Case> cases = {
        {"plain", "'plain'"},
        {"it's", R"('it\'s')"},
        {R"(a\b)", R"('a\\b')"},
        {R"(\')", R"('\\\'')"},
        {"line\nbreak\r\n", R"('line\nbreak\r\n')"},
        {"sep\xE2\x80\xA8para\xE2\x80\xA9", R"('sep\u2028para\u2029')"},
        {"\"double\" <tag> \xC3\xA9 \xE2\x80\xA7", "'\"double\" <tag> \xC3\xA9 \xE2\x80\xA7'"},
        {"", "''"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScriptCall::singleQuotedLiteral(c.text), c.literal) << c.text;
    }
}

TEST(ScriptCallPush, WritesTheMessageOrNothing) {
    boost::json::object message{{"type", "subscription-update"},
                                {"subscriptionId", "sub_1"},
                                {"results", boost::json::array{boost::json::object{{"key", "a"}}}}};
    auto script = ScriptCall::push(message);
    ASSERT_TRUE(script);
    EXPECT_TRUE(script->starts_with("window.folivar._onPush({"));
    EXPECT_TRUE(script->ends_with("});"));
    // Cuts the call away from around the JSON, first the opening up to the parenthesis and then
    // the two characters `);`. Comparing parsed values leaves the order of members and the spacing
    // free.
    std::string json = script->substr(std::string("window.folivar._onPush(").size());
    json.resize(json.size() - 2);
    EXPECT_EQ(boost::json::parse(json), boost::json::value(message));

    // One NaN deep in the message is enough to get an empty optional, so a caller has to check
    // before running the script.
    message["results"] = boost::json::array{std::numeric_limits<double>::quiet_NaN()};
    EXPECT_FALSE(ScriptCall::push(message));
}

}  // namespace
}  // namespace folivar
