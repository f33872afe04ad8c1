/*
 * Follows a JSON value along the paths it can take: from a boost::json value and back, from text
 * and back, and through copies and comparisons. Tables of cases each run through one loop, with
 * expectIdentical asking for the same kind as well as equality. Two rules run through the tests. A
 * whole number that fits int64 becomes an integer when it arrives from the host or from text,
 * while a value constructed as a double stays one. Nesting ends at kMaxDepth: decode and encode
 * refuse anything deeper, and from cuts it off.
 */
#include "core/json/JSONValue.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace folivar {
namespace {

using Kind = JSONValue::Kind;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Same case and, unlike ==, the same spelling of a double (so -0.0 and 0.0 differ).
void expectIdentical(const JSONValue& actual, const JSONValue& expected, const std::string& context) {
    // A failed ASSERT returns from this helper only, so the caller's loop still goes on to its
    // next case.
    ASSERT_EQ(actual.kind(), expected.kind()) << context;
    // A NaN can't pass here, because it is unequal even to itself; tests that expect one compare
    // the kind alone.
    EXPECT_TRUE(actual == expected) << context << ": got " << actual.encode() << ", want " << expected.encode();
}

// Wraps `innermost` in `depth` one-element arrays: depth 0 returns it unchanged, and depth 2 with
// the default gives [[1]]. A container passed as `innermost` adds its own levels to the total.
JSONValue nestedArrays(int depth, JSONValue innermost = JSONValue(1)) {
    JSONValue value = std::move(innermost);
    for (int i = 0; i < depth; ++i) value = JSONArray{std::move(value)};
    return value;
}

// Counts arrays along the first elements only, so [[],[[1]]] has depth 1 + 1 = 2. It loops instead
// of recursing, so the depth measured costs no stack.
int arrayDepth(const JSONValue& value) {
    int depth = 0;
    const JSONValue* current = &value;
    while (const JSONArray* array = current->arrayValue()) {
        ++depth;
        // An empty array counts as a level but has no front() to go on to.
        if (array->empty()) break;
        current = &array->front();
    }
    return depth;
}

// A double with a whole value inside the int64 range turns into an integer: 2.0 becomes 2, and
// -0.0 becomes 0 and loses its sign. The range ends at 2^63 - 1, so 9223372036854775808.0 stays a
// double. An unsigned host number follows the same rule: INT64_MAX fits, UINT64_MAX doesn't and
// becomes the nearest double, 2^64.
TEST(JSONValue, FromHostValueTakesTheFirstKindThatFits) {
    boost::json::object dictionary;  // members out of name order
    dictionary["b"] = boost::json::array{true, nullptr, "x"};
    dictionary["a"] = 1;
    struct Case {
        boost::json::value host;
        JSONValue expected;
    } cases[] = {
        {nullptr, JSONValue()},
        {true, JSONValue(true)},
        {false, JSONValue(false)},
        {1, JSONValue(1)},  // a number, never a bool
        {0, JSONValue(0)},
        {3, JSONValue(3)},
        {3.5, JSONValue(3.5)},
        {2.0, JSONValue(2)},
        {-0.0, JSONValue(0)},
        {1e18, JSONValue(std::int64_t{1000000000000000000})},
        {INT64_MIN, JSONValue(INT64_MIN)},
        {-9223372036854775808.0, JSONValue(INT64_MIN)},
        {9223372036854775808.0, JSONValue(9223372036854775808.0)},  // 2^63: just outside int64
        {std::uint64_t{UINT64_MAX}, JSONValue(18446744073709551615.0)},
        {std::uint64_t{INT64_MAX}, JSONValue(INT64_MAX)},
        {1e300, JSONValue(1e300)},
        {kInf, JSONValue(kInf)},
        {"text", JSONValue("text")},
        {boost::json::array{}, JSONValue(JSONArray{})},
        {boost::json::object{}, JSONValue(JSONObject{})},
        {dictionary, JSONValue(JSONObject{{"a", 1}, {"b", JSONArray{true, nullptr, "x"}}})},
    };
    for (const auto& c : cases) expectIdentical(JSONValue::from(c.host), c.expected, boost::json::serialize(c.host));

    JSONValue nan = JSONValue::from(boost::json::value(kNaN));
    EXPECT_EQ(nan.kind(), Kind::double_);
}

// This direction keeps the kind: JSONValue(2.0) goes out as a host double, although the way back
// through from() would make it the integer 2.
TEST(JSONValue, AsAnyGivesTheMatchingHostKinds) {
    struct Case {
        JSONValue value;
        boost::json::kind expected;
    } cases[] = {
        {JSONValue(true), boost::json::kind::bool_},     {JSONValue(7), boost::json::kind::int64},
        {JSONValue(2.0), boost::json::kind::double_},    {JSONValue("s"), boost::json::kind::string},
        {JSONValue(JSONArray{}), boost::json::kind::array}, {JSONValue(JSONObject{}), boost::json::kind::object},
        {JSONValue(), boost::json::kind::null},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.asAny().kind(), c.expected) << c.value.encode();

    // The only double in this tree is 2.5, which is not whole, so the round trip below can give
    // back the same kinds.
    JSONValue tree = JSONObject{{"list", JSONArray{1, 2.5, "x", nullptr, false}}, {"empty", JSONObject{}}};
    boost::json::value host = tree.asAny();
    // This text comes from Boost's serializer, which writes doubles with an exponent; encode()
    // spells the same number 2.5.
    EXPECT_EQ(boost::json::serialize(host.at("list")), R"([1,2.5E0,"x",null,false])");
    EXPECT_TRUE(host.at("list").at(3).is_null());
    expectIdentical(JSONValue::from(host), tree, "round trip through the host form");
}

// The exact decimal value picks the kind, so 1e2 is the integer 100 and -92233720368547758080e-1
// is INT64_MIN. A parsed double is not enough to decide this: -9223372036854775808.5 rounds to
// -2^63, which would fit int64, yet the number written lies below the range and has to stay a
// double. -9223372036854777856 is -2^63 - 2048, the next double further down.
TEST(JSONValue, DecodesByValueNotBySpelling) {
    struct Case {
        const char* text;
        JSONValue expected;
    } cases[] = {
        {"{}", JSONValue(JSONObject{})},
        {"[]", JSONValue(JSONArray{})},
        {"null", JSONValue()},
        {" true ", JSONValue(true)},
        {"false", JSONValue(false)},
        {"1", JSONValue(1)},
        {"2.0", JSONValue(2)},
        {"2.5", JSONValue(2.5)},
        {"1e2", JSONValue(100)},
        {"-0.0", JSONValue(0)},
        {"9223372036854775807", JSONValue(INT64_MAX)},
        {"-9223372036854775808", JSONValue(INT64_MIN)},
        {"9223372036854775808", JSONValue(9223372036854775808.0)},
        // Below the int64 range: a double, although the nearest double is -2^63 itself.
        {"-9223372036854775809", JSONValue(-9223372036854775808.0)},
        {"-9223372036854775808.5", JSONValue(-9223372036854775808.0)},
        {"-92233720368547758080e-1", JSONValue(INT64_MIN)},
        {"-9.223372036854775808e18", JSONValue(INT64_MIN)},
        {"-9223372036854775808.000", JSONValue(INT64_MIN)},
        {"-1e19", JSONValue(-1e19)},
        {"-9223372036854777856", JSONValue(-9223372036854777856.0)},
        {"18446744073709551616", JSONValue(18446744073709551616.0)},
        {"1e19", JSONValue(1e19)},
        {R"("caf\u00e9 \"q\" \n")", JSONValue("caf\xC3\xA9 \"q\" \n")},
        {R"({"a":{"b":[1,{"c":null}]}})", JSONValue(JSONObject{{"a", JSONObject{{"b", JSONArray{1, JSONObject{{"c", nullptr}}}}}}})},
        {R"({"a":1,"a":2})", JSONValue(JSONObject{{"a", 2}})},  // the last duplicate wins
        {R"({"z":1,"a":2,"m":3,"a":4,"z":5})", JSONValue(JSONObject{{"a", 4}, {"m", 3}, {"z", 5}})},
    };
    for (const auto& c : cases) expectIdentical(JSONValue::decode(c.text), c.expected, c.text);
}

// Two messages tell the failures apart. A well-formed number too large for a double, at whatever
// depth these cases put it, is an invalid value; broken syntax, bad UTF-8 and too much nesting are
// invalid data. The error kind is the same for both.
TEST(JSONValue, DecodeFailuresSayWhy) {
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {"1e400", "Invalid JSON value"},
        {"[1, -1e400]", "Invalid JSON value"},
        {R"({"a":{"b":1e999}})", "Invalid JSON value"},
        {"", "The given data was not valid JSON."},
        {"   ", "The given data was not valid JSON."},
        {"{", "The given data was not valid JSON."},
        {"[1,]", "The given data was not valid JSON."},
        {"nul", "The given data was not valid JSON."},
        {"1 2", "The given data was not valid JSON."},
        {"NaN", "The given data was not valid JSON."},
        {"{a:1}", "The given data was not valid JSON."},
        {"\"\xFF\"", "The given data was not valid JSON."},  // not UTF-8
        {std::string(JSONValue::kMaxDepth + 1, '[') + std::string(JSONValue::kMaxDepth + 1, ']'),
         "The given data was not valid JSON."},
        {std::string(1000000, '['), "The given data was not valid JSON."},  // must not crash
    };
    for (const auto& c : cases) {
        try {
            JSONValue::decode(c.text);
            // Reached only if decode didn't throw. The cut to 40 characters here and below keeps
            // the case of a million brackets out of the test output.
            ADD_FAILURE() << "decoded: " << c.text.substr(0, 40);
        } catch (const JSONDecodingError& error) {
            EXPECT_EQ(error.message(), c.message) << c.text.substr(0, 40);
            EXPECT_EQ(error.kind(), JSONDecodingError::Kind::dataCorrupted);
        }
    }
    // The limit itself is allowed: kMaxDepth brackets decode, while the table above has one more
    // refused.
    std::string deepest = std::string(JSONValue::kMaxDepth, '[') + std::string(JSONValue::kMaxDepth, ']');
    EXPECT_EQ(arrayDepth(JSONValue::decode(deepest)), JSONValue::kMaxDepth);
}

// Unlike decode, from() doesn't throw on a tree that is too deep. It returns one with exactly
// kMaxDepth arrays, which encode() then accepts.
TEST(JSONValue, FromCutsHostTreesDeeperThanTheLimit) {
    std::string text = std::string(100000, '[') + std::string(100000, ']');
    // With a monotonic resource Boost releases the tree's memory in one go, without a destructor
    // call for each of the 100000 levels, which could exhaust the stack. The arena is declared
    // before `host` because it must outlive it.
    boost::json::monotonic_resource arena;
    boost::json::parse_options options;
    // Boost's own default depth limit is far lower and would reject this text before from() ever
    // saw it.
    options.max_depth = 200000;
    boost::json::value host = boost::json::parse(text, &arena, options);
    JSONValue value = JSONValue::from(host);
    EXPECT_EQ(arrayDepth(value), JSONValue::kMaxDepth);
    EXPECT_NO_THROW(value.encode());
}

TEST(JSONValue, EncodesCompactly) {
    struct Case {
        JSONValue value;
        const char* text;
    } cases[] = {
        {JSONValue(), "null"},
        {JSONValue(true), "true"},
        {JSONValue(INT64_MIN), "-9223372036854775808"},
        {JSONValue(4.0), "4"},
        {JSONValue(-0.0), "-0"},
        {JSONValue(0.1), "0.1"},
        {JSONValue(2.5), "2.5"},
        {JSONValue(1e300), "1e+300"},
        {JSONValue(5e-324), "5e-324"},
        {JSONValue(""), R"("")"},
        {JSONValue("a\"b\\c/d\n\t\x01\x1f"), R"("a\"b\\c/d\n\t\u0001\u001f")"},
        {JSONValue("caf\xC3\xA9 \xF0\x9F\x98\x80"), "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {JSONValue(std::string("a\0b", 3)), R"("a\u0000b")"},
        {JSONValue("bad \xFF byte \xC3"), "\"bad \xEF\xBF\xBD byte \xEF\xBF\xBD\""},
        // Overlong form, surrogate, above U+10FFFF, cut-off sequence: each byte replaced.
        {JSONValue("\xC0\x80|\xED\xA0\x80|\xF4\x90\x80\x80|\xE2\x82"),
         "\"\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|"
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {JSONValue("\xED\x9F\xBF \xEE\x80\x80 \xF4\x8F\xBF\xBF \xF0\x90\x80\x80"),
         "\"\xED\x9F\xBF \xEE\x80\x80 \xF4\x8F\xBF\xBF \xF0\x90\x80\x80\""},
        // Long runs are scanned in blocks: specials at every offset within a block.
        {JSONValue("0123456789abcdef\"0123456\\01234567\x7f\x1f.abcdefgh\xC3\xA9" "abcdefghijklmnop"),
         R"("0123456789abcdef\"0123456\\01234567)" "\x7f" R"(\u001f.abcdefgh)" "\xC3\xA9" R"(abcdefghijklmnop")"},
        {JSONValue(JSONArray{1, 2.5, "x", nullptr, JSONArray{}, JSONObject{}}), R"([1,2.5,"x",null,[],{}])"},
        {JSONValue(JSONObject{{"b", JSONObject{{"c", false}}}, {"a", 1}}), R"({"a":1,"b":{"c":false}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.encode(), c.text);
}

// Each number here is either not whole or, like 1e21 and DBL_MAX, outside int64. A value such as
// 4.0 would come back as an integer and fail the kind check.
TEST(JSONValue, EncodedDoublesReadBackExactly) {
    for (double d : {0.1, 1.0 / 3.0, -2.5e-7, DBL_MAX, DBL_MIN, 123456.789, 1e21, -1e-300}) {
        JSONValue back = JSONValue::decode(JSONValue(d).encode());
        // The kind has to be settled first, since std::get<double> throws when the variant holds
        // another case.
        ASSERT_EQ(back.kind(), Kind::double_) << d;
        EXPECT_EQ(std::get<double>(back.storage()), d);
    }
}

// checkEncodable() refuses exactly what encode() refuses, with the same message.
TEST(JSONValue, EncodeRefusesWhatJsonCannotHold) {
    // Runs `attempt` and returns the message of its JSONEncodingError, or nullopt if it finished.
    // Other exceptions pass through and fail the test.
    auto refusal = [](auto attempt) -> std::optional<std::string> {
        try {
            attempt();
        } catch (const JSONEncodingError& error) {
            return error.message();
        }
        return std::nullopt;
    };
    struct Case {
        JSONValue value;
        std::optional<std::string> message;
    };
    std::vector<Case> cases;
    // Each non-finite number is tried bare and inside an object and an array, because a check of
    // the root alone would miss the second.
    for (double d : {kNaN, kInf, -kInf}) {
        // isnan comes first: NaN > 0 is false, so without it NaN would be expected under the name
        // "-inf".
        const std::string message = std::string("Unable to encode the non-finite number ") +
                                    (std::isnan(d) ? "nan" : d > 0 ? "inf" : "-inf") + " in JSON";
        cases.push_back({JSONValue(d), message});
        cases.push_back({JSONValue(JSONObject{{"x", JSONArray{1, d}}}), message});
    }
    cases.push_back({nestedArrays(JSONValue::kMaxDepth + 1), "JSON value nested too deeply to encode"});
    // Objects count towards the limit as arrays do, and so does an empty one: kMaxDepth - 1 arrays
    // plus two objects make kMaxDepth + 1 levels.
    cases.push_back({nestedArrays(JSONValue::kMaxDepth - 1, JSONObject{{"a", JSONObject{}}}),
                     "JSON value nested too deeply to encode"});
    // The deepest value still allowed, one level less than the two before it.
    cases.push_back({nestedArrays(JSONValue::kMaxDepth), std::nullopt});
    cases.push_back({JSONValue(JSONObject{{"x", JSONArray{1.5, DBL_MAX, "text"}}}), std::nullopt});
    for (const auto& c : cases) {
        const std::string context = c.message.value_or("encodable");
        // Both calls are held to the same expected result, so a change to the limit or the wording
        // in just one of them fails here.
        EXPECT_EQ(refusal([&] { (void)c.value.encode(); }), c.message) << context;
        EXPECT_EQ(refusal([&] { c.value.checkEncodable(); }), c.message) << context;
    }
    // Encoding and decoding share one limit, so whatever encode() writes at full depth can be read
    // again.
    JSONValue deepest = nestedArrays(JSONValue::kMaxDepth);
    EXPECT_TRUE(JSONValue::decode(deepest.encode()) == deepest);
}

TEST(JSONValue, TypedAccessorsAnswerOnlyForTheirOwnCase) {
    // One value for each kind, in the numeric order of Kind: bool is 0, int 1, double 2, string 3,
    // array 4, object 5 and null 6. The loop relies on it, so a reordered enum or table fails at
    // the first check.
    const JSONValue values[] = {JSONValue(true), JSONValue(5),          JSONValue(4.0),
                                JSONValue("s"),  JSONValue(JSONArray{1}), JSONValue(JSONObject{{"x", 1}}),
                                JSONValue()};
    for (int i = 0; i < 7; ++i) {
        const JSONValue& v = values[i];
        EXPECT_EQ(static_cast<int>(v.kind()), i);
        EXPECT_EQ(v.boolValue().has_value(), i == 0) << i;
        EXPECT_EQ(v.intValue().has_value(), i == 1) << i;  // absent for double 4.0 too
        // Strings, arrays and objects are reached by pointer, and a value of another kind answers
        // with null instead of throwing.
        EXPECT_EQ(v.stringValue() != nullptr, i == 3) << i;
        EXPECT_EQ(v.arrayValue() != nullptr, i == 4) << i;
        EXPECT_EQ(v.objectValue() != nullptr, i == 5) << i;
        EXPECT_EQ(v.isNull(), i == 6) << i;
        // A lookup by key is allowed on each kind and gives null unless the value is an object
        // that has the key.
        EXPECT_EQ(v["x"] != nullptr, i == 5) << i;
    }
    EXPECT_EQ(values[1].intValue(), 5);
    EXPECT_EQ(*values[3].stringValue(), "s");
    EXPECT_TRUE(*values[5]["x"] == JSONValue(1));
    EXPECT_EQ(values[5]["y"], nullptr);
}

// Kinds are never mixed, so 1 and 1.0 differ even deep inside an object. Doubles compare as
// numbers: the two zeros are equal, and an array holding NaN is unequal to its own twin. Strings
// compare by canonical equivalence, for object keys as well as values, so a precomposed é matches
// e plus a combining accent. Invalid bytes still count: \xFF and \xFE differ, although both encode
// as U+FFFD.
TEST(JSONValue, EqualityIsStructural) {
    const std::string eAcute = "\xC3\xA9";                // é precomposed
    const std::string eCombining = "e\xCC\x81";           // e + combining acute
    const std::string kelvin = "\xE2\x84\xAA";            // KELVIN SIGN, canonically "K"
    const std::string angstrom = "\xE2\x84\xAB";          // ANGSTROM SIGN, canonically "Å"
    struct Case {
        JSONValue a;
        JSONValue b;
        bool equal;
    } cases[] = {
        {JSONValue(1), JSONValue(1.0), false},
        {JSONValue(true), JSONValue(1), false},
        {JSONValue(false), JSONValue(0), false},
        {JSONValue(), JSONValue(), true},
        {JSONValue(), JSONValue(false), false},
        {JSONValue(0.0), JSONValue(-0.0), true},
        {JSONValue(kNaN), JSONValue(kNaN), false},
        {JSONValue(0.5), JSONValue(0.5), true},
        {JSONValue(eAcute), JSONValue(eCombining), true},
        {JSONValue("K"), JSONValue(kelvin), true},
        {JSONValue("\xC3\x85"), JSONValue(angstrom), true},
        {JSONValue("e"), JSONValue(eAcute), false},
        {JSONValue("abc"), JSONValue("abd"), false},
        {JSONValue("\xFF"), JSONValue("\xFF"), true},
        {JSONValue("\xFF"), JSONValue("\xFE"), false},
        {JSONValue(JSONArray{1, 2}), JSONValue(JSONArray{1, 2}), true},
        {JSONValue(JSONArray{1, 2}), JSONValue(JSONArray{2, 1}), false},
        {JSONValue(JSONArray{1}), JSONValue(JSONArray{1, 1}), false},
        {JSONValue(JSONArray{kNaN}), JSONValue(JSONArray{kNaN}), false},
        {JSONValue(JSONObject{{"a", 1}}), JSONValue(JSONObject{{"a", 1}}), true},
        {JSONValue(JSONObject{{"a", 1}}), JSONValue(JSONObject{{"a", 1.0}}), false},
        {JSONValue(JSONObject{{"a", 1}}), JSONValue(JSONObject{{"a", 1}, {"b", nullptr}}), false},
        {JSONValue(JSONObject{{"a", 1}}), JSONValue(JSONObject{{"b", 1}}), false},
        {JSONValue(JSONObject{{eAcute, eCombining}}), JSONValue(JSONObject{{eCombining, eAcute}}), true},
        {JSONValue(JSONObject{{eAcute, 1}, {"z", 2}}), JSONValue(JSONObject{{eCombining, 1}, {"z", 3}}), false},
        {JSONValue(JSONObject{}), JSONValue(JSONArray{}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.encode() << " vs " << c.b.encode();
        // Compared the other way round as well, since each side may be walked differently, for
        // example when one object has a key the other lacks.
        EXPECT_EQ(c.b == c.a, c.equal) << c.b.encode() << " vs " << c.a.encode();
    }
}

// A copy is deep: pushing to the list inside the copy must not reach the list inside the original,
// which sharing the nested array would allow.
TEST(JSONValue, CopiesAreIndependent) {
    JSONValue original = JSONObject{{"list", JSONArray{1, 2}}};
    JSONValue copy = original;
    (*copy.objectValue())["list"].arrayValue()->push_back(3);
    (*copy.objectValue())["new"] = "x";
    EXPECT_EQ(original.encode(), R"({"list":[1,2]})");
    EXPECT_EQ(copy.encode(), R"({"list":[1,2,3],"new":"x"})");
}

}  // namespace
}  // namespace folivar
