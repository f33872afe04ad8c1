/*
 * Checks how the JSON text a page sends becomes a message with an id, a type and an object as
 * payload. There are three outcomes: an empty optional when the envelope is not usable, a message
 * with a `refusal` and an empty payload when it can be answered but not carried out, and otherwise
 * the whole message. The later tests cover nesting, size and lone surrogates, then the two other
 * ways in: an id alone with a ready refusal, and the envelope's members as three separate texts.
 */
#include "app/content/PageMessage.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <span>
#include <string>

namespace folivar {
namespace {

// A `std::span<char>` needs writable characters, so the text is taken by value and the caller's
// string stays intact for failure messages. The copy is gone on return, so the tests count on a
// message that does not point into it.
std::optional<PageMessage> parse(std::string json) { return PageMessage::parse(std::span<char>(json)); }

// A message whose payload's "value" is `depth` arrays around 1.
std::string nestedSet(std::size_t depth) {
    // For example, a depth of 2 gives the value `[[1]]`. The id and type stand before the payload,
    // so they are known by the time the nesting is read.
    return R"({"id":1,"type":"set","payload":{"value":)" + std::string(depth, '[') + "1" + std::string(depth, ']') + "}}";
}

TEST(PageMessageParse, AcceptsTheEnvelopeOnly) {
    struct Case {
        std::string body;
        std::optional<std::int64_t> id;  // nothing: dropped
        std::string type = {};
    };
    // An id may be written as a double if it is whole, so `3.0` gives 3. `1.5` is not whole, and
    // `1e21` and 18446744073709551615 lie above the int64 maximum of 9223372036854775807, so all
    // three are dropped. Members may come in any order and the type may be empty, but the id
    // inside `extra` must not be taken for the envelope's own.
    std::vector<Case> cases = {
        {R"({"id":1,"type":"get","payload":{"storeId":"s","key":"k"}})", 1, "get"},
        {R"({"id":7,"type":"","payload":{},"extra":true})", 7, ""},
        {R"({"extra":[{"id":2}],"payload":{},"type":"x","id":8})", 8, "x"},
        {R"({"id":3.0,"type":"x","payload":{}})", 3, "x"},
        {R"({"id":-2,"type":"x","payload":{}})", -2, "x"},
        {R"({"id":9223372036854775807,"type":"x","payload":{}})", 9223372036854775807, "x"},
        {R"({"id":"1","type":"get","payload":{}})", std::nullopt},
        {R"({"id":1.5,"type":"get","payload":{}})", std::nullopt},
        {R"({"id":true,"type":"get","payload":{}})", std::nullopt},
        {R"({"id":null,"type":"get","payload":{}})", std::nullopt},
        {R"({"id":[1],"type":"get","payload":{}})", std::nullopt},
        {R"({"id":1e21,"type":"get","payload":{}})", std::nullopt},
        {R"({"id":18446744073709551615,"type":"get","payload":{}})", std::nullopt},
        {R"({"type":"get","payload":{}})", std::nullopt},
        {R"({"id":1,"payload":{}})", std::nullopt},
        {R"({"id":1,"type":7,"payload":{}})", std::nullopt},
        {R"({"id":1,"type":["get"],"payload":{}})", std::nullopt},
        {R"({"id":1,"type":"get"})", std::nullopt},
        {R"({"id":1,"type":"get","payload":[]})", std::nullopt},
        {R"({"id":1,"type":"get","payload":null})", std::nullopt},
        {R"({"id":1,"type":"get","payload":"{}"})", std::nullopt},
        {R"([1,"get",{}])", std::nullopt},
        {R"("text")", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
        {R"({"id":1,"type":"get","payload":{}} trailing)", std::nullopt},
        {R"({"id":1,"type":"get","payload":{})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto message = parse(c.body);
        // Both sides have to agree on being empty, so past the `continue` below both optionals
        // hold a value and can be dereferenced.
        ASSERT_EQ(message.has_value(), c.id.has_value()) << c.body;
        if (!message) continue;
        EXPECT_EQ(message->id, *c.id) << c.body;
        EXPECT_EQ(message->type, c.type) << c.body;
        EXPECT_FALSE(message->refusal) << c.body;
    }
}

TEST(PageMessageParse, KeepsThePayloadAsSent) {
    auto message = parse(R"({"id":4,"type":"set","payload":{"storeId":"s","key":"k","value":{"n":[1,2.5,null,"t",true,-3,18446744073709551615],"e":{},"a":[]}}})");
    ASSERT_TRUE(message);
    // 18446744073709551615 fits only an unsigned 64-bit integer, and Boost.JSON does not treat a
    // double as equal to an integer, so a detour of the numbers through double would show here.
    // The order of members does not count in the comparison.
    EXPECT_EQ(boost::json::value(message->payload),
              boost::json::parse(R"({"storeId":"s","key":"k","value":{"n":[1,2.5,null,"t",true,-3,18446744073709551615],"e":{},"a":[]}})"));
}

TEST(PageMessageParse, LoneSurrogatesReachTheBridgeAsTextThatIsNotUTF8) {
    struct Case {
        std::string escaped;  // the text as JSON writes it
        std::string bytes;    // what the payload holds
    };
    const std::vector<Case> cases = {
        {R"(\ud800)", "\xED\xA0\x80"},
        {R"(a\udc00b)", "a\xED\xB0\x80" "b"},
        {R"(\udbff\udbff)", "\xED\xAF\xBF\xED\xAF\xBF"},
        {R"(\udfff\ud800)", "\xED\xBF\xBF\xED\xA0\x80"},
        {R"(\ud800\n)", "\xED\xA0\x80\n"},
        // Pairs, other escapes and escaped backslashes stay as they are.
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
        {R"(\udbff\udfff)", "\xF4\x8F\xBF\xBF"},
        {R"(\\ud800)", R"(\ud800)"},
        {R"(\\\ud800)", "\\\xED\xA0\x80"},
        {R"(\u00e9\"\/)", "\xC3\xA9\"/"},
    };
    for (const auto& c : cases) {
        // The text is used both as a value and as a member name, since a lone surrogate may stand
        // in either.
        auto message = parse(R"({"id":1,"type":"set","payload":{"value":")" + c.escaped + R"(",")" + c.escaped + R"(":1}})");
        ASSERT_TRUE(message) << c.escaped;
        EXPECT_FALSE(message->refusal) << c.escaped;
        EXPECT_EQ(message->payload.at("value"), boost::json::string_view(c.bytes)) << c.escaped;
        EXPECT_TRUE(message->payload.contains(c.bytes)) << c.escaped;
    }
}

TEST(PageMessageParse, NestingCountsFromThePayloadAndWhatCannotBeReadIsRefused) {
    const std::string tooDeep = "Invalid parameter 'value': nested deeper than 512 levels of arrays and objects";
    // A value as deep as a stored value may be, and one level deeper at every place the bridge
    // reads values, reach the bridge whole: the bridge judges them.
    for (std::size_t depth : {511u, 512u, 513u, 515u}) {
        // The payload object counts as the first level, so 515 arrays make 516 levels, the deepest
        // that this test expects to be read.
        auto message = parse(nestedSet(depth));
        ASSERT_TRUE(message) << depth;
        EXPECT_FALSE(message->refusal) << depth;
    }
    // Three levels lie above the value here: the payload, `operations` and the operation. With 513
    // arrays that makes the same 516 levels as 515 arrays in a plain set.
    const std::string batch = R"({"id":2,"type":"batch","payload":{"operations":[{"op":"set","value":)" +
                              std::string(513, '[') + std::string(513, ']') + "}]}}";
    auto batchMessage = parse(batch);
    ASSERT_TRUE(batchMessage);
    EXPECT_FALSE(batchMessage->refusal);

    // Deeper than that, the host cannot read it: the bridge's text for it, naming the member.
    for (std::size_t depth : {516u, 100000u}) {
        // One more array makes 517 levels and ends the reading. The id and type were read before
        // that point, so the refusal can still be matched to its request; with the payload in
        // front, as in the last check, there is no id yet and the message is dropped.
        auto message = parse(nestedSet(depth));
        ASSERT_TRUE(message) << depth;
        EXPECT_EQ(message->id, 1);
        EXPECT_EQ(message->type, "set");
        ASSERT_TRUE(message->refusal) << depth;
        EXPECT_EQ(message->refusal->message(), tooDeep);
        EXPECT_TRUE(message->payload.empty());
    }
    // Only an envelope read before the reading stopped counts.
    EXPECT_FALSE(parse(R"({"payload":{"value":)" + std::string(100000, '[') + std::string(100000, ']') +
                       R"(},"id":1,"type":"set"})"));
}

TEST(PageMessageParse, AMessageLargerThanTheLimitIsRefusedUnread) {
    // Pads the value with `x` so that the whole text is exactly `size` bytes long, which lets the
    // test stand right on the limit and one byte past it.
    auto message = [](std::size_t size) {
        const std::string head = R"({"id":5,"type":"set","payload":{"key":"k","value":")";
        const std::string tail = R"("}})";
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    auto atLimit = parse(message(PageMessage::kMaxSize));
    ASSERT_TRUE(atLimit);
    EXPECT_FALSE(atLimit->refusal);
    // The text around the value takes fewer than 100 bytes, so a value of this size cannot have
    // been cut short.
    EXPECT_GT(atLimit->payload.at("value").as_string().size(), PageMessage::kMaxSize - 100);

    auto over = parse(message(PageMessage::kMaxSize + 1));
    ASSERT_TRUE(over);
    EXPECT_EQ(over->id, 5);
    ASSERT_TRUE(over->refusal);
    EXPECT_EQ(over->refusal->message(), "Invalid parameter 'payload': larger than 64 MiB");
    EXPECT_TRUE(over->payload.empty());
    // Without a usable envelope it is dropped like any other.
    auto text = message(PageMessage::kMaxSize + 1);
    // Index 6 is the digit right after `{"id":`, so the id turns from `5` into `true`. The text
    // grows by three bytes and stays over the limit.
    text.replace(6, 1, "true");
    EXPECT_FALSE(parse(text));
}

// A type that is a number or an array makes the message unusable, but a string with a lone
// surrogate is still a string: the id is kept and the sender gets an answer.
TEST(PageMessageParse, ATypeHoldingALoneSurrogateIsAnsweredNamingIt) {
    const std::string invalidType = "Invalid parameter 'type': holds text that is not valid Unicode";
    for (const std::string type : {R"(\ud800)", R"(get\udc00)", R"(\udbff\udbff)"}) {
        auto message = parse(R"({"id":4,"type":")" + type + R"(","payload":{"storeId":"s"}})");
        ASSERT_TRUE(message) << type;
        EXPECT_EQ(message->id, 4) << type;
        ASSERT_TRUE(message->refusal) << type;
        EXPECT_EQ(message->refusal->message(), invalidType) << type;
        EXPECT_TRUE(message->payload.empty()) << type;
    }
    // A pair is text; a payload too deep to read is still refused as such, after the type.
    EXPECT_FALSE(parse(R"({"id":4,"type":"\ud83d\ude00","payload":{}})")->refusal);
    // Two reasons to refuse meet here, as 600 arrays are too deep on their own. The one for the
    // type is reported.
    auto deep = parse(R"({"id":4,"type":"\ud800","payload":{"value":)" + std::string(600, '[') +
                      std::string(600, ']') + "}}");
    ASSERT_TRUE(deep && deep->refusal);
    EXPECT_EQ(deep->refusal->message(), invalidType);
}

// `refusedUnread` sees only the text of the id and a refusal made beforehand. It follows the same
// id rules as a full parse, so `3.0` is answered as 3 and `"5"` is dropped.
TEST(PageMessageParse, ARefusalUnreadAnswersAnyWholeNumberId) {
    struct Case {
        std::string id;
        std::optional<std::int64_t> expected;  // nothing: dropped
    };
    const std::vector<Case> cases = {
        {"5", 5}, {"3.0", 3}, {"-2", -2}, {R"("5")", std::nullopt}, {"1.5", std::nullopt}, {"null", std::nullopt},
    };
    // Each case is copied because the span needs writable characters and `cases` is const.
    for (auto c : cases) {
        auto message = PageMessage::refusedUnread(std::span<char>(c.id), PageMessage::tooLarge());
        ASSERT_EQ(message.has_value(), c.expected.has_value()) << c.id;
        if (!message) continue;
        EXPECT_EQ(message->id, *c.expected);
        ASSERT_TRUE(message->refusal);
        EXPECT_EQ(message->refusal->message(), "Invalid parameter 'payload': larger than 64 MiB");
    }
}

// The host hands the envelope's members over as three texts; they read as the message they make.
TEST(PageMessageParse, TheEnvelopesPartsReadAsTheWholeMessage) {
    struct Case {
        const char* name;
        std::string id;
        std::string type;
        std::string payload;
    };
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The cases reach all three outcomes. A missing id is written as `null`, because one of three
    // texts cannot be left out. The last payload is over the limit by itself, as the braces and
    // the member name come on top of `kMaxSize` characters, so it is refused with or without the
    // envelope around it.
    const std::vector<Case> cases = {
        {"a request", "3", R"("set")", R"({"storeId":"s","key":"k","value":[1,"\ud800",{"a":null}]})"},
        {"a whole double id", "3.0", R"("get")", "{}"},
        {"an id that is not a number", R"("3")", R"("get")", "{}"},
        {"a missing id", "null", R"("get")", "{}"},
        {"a type that is not text", "4", R"("get\udc00")", "{}"},
        {"a payload that is not a dictionary", "4", R"("get")", "[1]"},
        {"a payload too deep to read", "5", R"("set")", R"({"value":)" + deep + "}"},
        {"a payload larger than the limit", "6", R"("set")",
         R"({"value":")" + std::string(PageMessage::kMaxSize, 'x') + R"("})"},
    };
    for (auto c : cases) {
        // The whole message is put together before the parts are parsed, since the spans below
        // give write access to the texts in `c`.
        auto whole = parse(R"({"id":)" + c.id + R"(,"type":)" + c.type + R"(,"payload":)" + c.payload + "}");
        auto parts = PageMessage::parse(std::span<char>(c.id), std::span<char>(c.type), std::span<char>(c.payload));
        ASSERT_EQ(parts.has_value(), whole.has_value()) << c.name;
        if (!whole) continue;
        EXPECT_EQ(parts->id, whole->id) << c.name;
        EXPECT_EQ(parts->type, whole->type) << c.name;
        EXPECT_EQ(parts->payload, whole->payload) << c.name;
        ASSERT_EQ(parts->refusal.has_value(), whole->refusal.has_value()) << c.name;
        if (whole->refusal) {
            EXPECT_EQ(parts->refusal->message(), whole->refusal->message()) << c.name;
        }
    }
    // What the table reads, beyond being the same both ways.
    std::string id = "7";
    std::string type = R"("set")";
    std::string payload = R"({"value":)" + deep + "}";
    auto refused = PageMessage::parse(std::span<char>(id), std::span<char>(type), std::span<char>(payload));
    ASSERT_TRUE(refused && refused->refusal);
    EXPECT_EQ(refused->id, 7);
    EXPECT_EQ(refused->refusal->message(),
              "Invalid parameter 'value': nested deeper than 512 levels of arrays and objects");
}

}  // namespace
}  // namespace folivar
