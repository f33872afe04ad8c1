/*
 * Tests the small language that picks stores. parse() splits an expression at "|" into parts,
 * reads "#" parts as tags and "store:" parts as ids, and builds a StoreSelector; evaluate()
 * applies that to a list of stores and returns ids, while matches() asks about a single store. An
 * expression without any parts, or a lone "*", means all stores. Most tests are tables that run
 * through one loop, with SCOPED_TRACE naming the case that failed.
 */
#include "core/apps/StoreSelectionDSL.h"

#include <gtest/gtest.h>

#include <optional>

namespace folivar {
namespace {

using Ids = std::vector<std::string>;
using Set = std::set<std::string>;

StoreSelector tags(Set tags) { return StoreSelector::tags(std::move(tags)); }
StoreSelector ids(Set ids) { return StoreSelector::storeIds(std::move(ids)); }

struct ParseCase {
    const char* expression;
    StoreSelector expected;
};

// Parts are gathered by kind. One kind alone gives a plain tags or ids selector, and both together
// give a combined one with the tags first, whichever was written first. That order matters here
// because combined selectors compare their members in order.
TEST(StoreSelectionDSL, ParsesExpressions) {
    const ParseCase cases[] = {
        {"", StoreSelector::all()},
        {"   ", StoreSelector::all()},
        {"\t \u00A0\u3000", StoreSelector::all()},
        {"*", StoreSelector::all()},
        {" \t* ", StoreSelector::all()},
        {"|", StoreSelector::all()},
        {" | |\t| ", StoreSelector::all()},
        {"#work", tags({"work"})},
        {"#work|#home", tags({"work", "home"})},
        {"#home|#work", tags({"work", "home"})},
        {"#a|store:X", StoreSelector::combined({tags({"a"}), ids({"X"})})},
        {"store:X | #a", StoreSelector::combined({tags({"a"}), ids({"X"})})},
        {"store:X|store:Y", ids({"X", "Y"})},
        {"#a|", tags({"a"})},
        {"#a||#b", tags({"a", "b"})},
        {"|#a", tags({"a"})},
        {"#a|#a", tags({"a"})},
        {"store:X|store:X", ids({"X"})},
        // Only the blanks around a part go; what follows the marker is kept as it is.
        {"# a", tags({" a"})},
        {"#Work", tags({"Work"})},
        {"store:a b", ids({"a b"})},
        {"store:#x", ids({"#x"})},
        {"#store:x", tags({"store:x"})},
        // Unicode space separators are blanks around parts, too.
        {"\u2003#a\u00A0|\u202Fstore:X\u3000", StoreSelector::combined({tags({"a"}), ids({"X"})})},
        {"#ta\u0301g", tags({"ta\u0301g"})},
        // A line break is no blank, so it stays part of the tag.
        {"#a\n", tags({"a\n"})},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.expression);
        EXPECT_EQ(StoreSelectionDSL::parse(testCase.expression), testCase.expected);
    }
}

struct FailureCase {
    const char* expression;
    const char* reason;
};

// The two "Empty" reasons quote the whole expression with its blanks, whereas "Unknown selector"
// quotes just the trimmed part: "  work  |#a" gives "work". "*" is valid only as the whole
// expression, and markers are case-sensitive, so "Store:" is unknown.
TEST(StoreSelectionDSL, RejectsMalformedExpressionsNamingTheFirstFault) {
    const FailureCase cases[] = {
        {"#", "Empty tag in: #"},
        {"  #  ", "Empty tag in:   #  "},
        {"#a | store:", "Empty store ID in: #a | store:"},
        {"\t#a | store: ", "Empty store ID in: \t#a | store: "},
        {"*|#a", "Unknown selector: *"},
        {"#a|*", "Unknown selector: *"},
        {"Store:X", "Unknown selector: Store:X"},
        {"  work  |#a", "Unknown selector: work"},
        {"store", "Unknown selector: store"},
        // The first malformed part decides.
        {"x|#", "Unknown selector: x"},
        {"#|x", "Empty tag in: #|x"},
        // Line breaks are not blanks.
        {"\n#a", "Unknown selector: \n#a"},
        {"\n", "Unknown selector: \n"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.expression);
        try {
            StoreSelectionDSL::parse(testCase.expression);
            // Not fatal, so the remaining cases still run.
            ADD_FAILURE() << "parsed";
        } catch (const StoreSelectionError& error) {
            EXPECT_EQ(error.kind(), StoreSelectionError::Kind::invalidExpression);
            EXPECT_EQ(error.reason(), testCase.reason);
            EXPECT_EQ(error.message(), std::string("Invalid store selection expression: ") + testCase.reason);
            // The reason goes in unescaped: in the last two cases a real line break stands between
            // the quotes.
            EXPECT_EQ(error.diagnostic(), std::string("invalidExpression(\"") + testCase.reason + "\")");
        }
    }
}

TEST(StoreSelectionDSL, TrimsTabsAndSpaceSeparatorsOnly) {
    // These separators take three bytes each in UTF-8, so trimming has to remove whole characters,
    // not bytes. The blank between x and y stays.
    EXPECT_EQ(StoreSelectionDSL::trimBlanks("\t\u1680 x y\u205F\u2000 "), "x y");
    EXPECT_EQ(StoreSelectionDSL::trimBlanks("\r x \u200B"), "\r x \u200B");  // CR, zero-width space: not Zs
    EXPECT_EQ(StoreSelectionDSL::trimBlanks(" \xFF "), "\xFF");               // invalid UTF-8 stays
    EXPECT_EQ(StoreSelectionDSL::trimBlanks(" \u00A0"), "");
}

StoreMetadata store(std::string id, Set tags = {}) {
    StoreMetadata metadata;
    metadata.id = std::move(id);
    // Copied from the member, because the parameter has already been moved from.
    metadata.name = metadata.id;
    metadata.tags = std::move(tags);
    return metadata;
}

struct EvaluateCase {
    const char* name;
    StoreSelector selector;
    std::vector<StoreMetadata> stores;
    Ids expected;
};

// Two orders are in play: all and tags keep the order of the store list, while ids and combined
// selectors give sorted ids. The expected lists are compared in order.
TEST(StoreSelectionDSL, EvaluatesInTheOrderOfEachCase) {
    // Neither sorted nor reversed, so list order and sorted order can be told apart.
    const std::vector<StoreMetadata> mixed = {store("s3", {"work"}), store("s1", {"home", "work"}),
                                              store("s2", {"home"}), store("s0")};
    const EvaluateCase cases[] = {
        {"all keeps the list order", StoreSelector::all(), mixed, {"s3", "s1", "s2", "s0"}},
        {"tags keep the list order", tags({"work"}), mixed, {"s3", "s1"}},
        {"tags s2 before s1", tags({"t"}), {store("s2", {"t"}), store("s1", {"t"})}, {"s2", "s1"}},
        {"any shared tag selects", tags({"home", "nothing"}), mixed, {"s1", "s2"}},
        {"tags are case-sensitive", tags({"Work"}), mixed, {}},
        {"ids come back sorted, unknown ones dropped", ids({"b", "a", "zz"}), {store("b"), store("a")}, {"a", "b"}},
        {"ids sort by code point", ids({"\u00E9", "z", "Z", "a"}), {store("z"), store("\u00E9"), store("a"), store("Z")},
         {"Z", "a", "z", "\u00E9"}},
        {"combined is sorted", StoreSelector::combined({tags({"work"}), ids({"s2"})}), mixed, {"s1", "s2", "s3"}},
        {"combined members selecting one store give it once",
         StoreSelector::combined({tags({"t"}), ids({"a"})}), {store("a", {"t"})}, {"a"}},
        {"combined of nothing", StoreSelector::combined({}), mixed, {}},
        {"all of no stores", StoreSelector::all(), {}, {}},
        {"tags of no stores", tags({"t"}), {}, {}},
        {"ids of no stores", ids({"a"}), {}, {}},
        {"a store listed twice counts once", StoreSelector::all(), {store("a"), store("b"), store("a")}, {"a", "b"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(StoreSelectionDSL::evaluate(testCase.selector, testCase.stores), testCase.expected);
    }
}

TEST(StoreSelectionDSL, ParsedExpressionsSelectTheStoresTheyName) {
    const std::vector<StoreMetadata> stores = {store("B", {"work"}), store("A", {"home"}), store("C", {"work"})};
    // "#work" keeps the list order B, C, but adding "store:A" makes the selector combined and its
    // result sorted. "# work" finds nothing because the blank after the marker belongs to the tag.
    const std::pair<const char*, Ids> cases[] = {
        {"*", {"B", "A", "C"}},
        {"#work", {"B", "C"}},
        {"#work|store:A", {"A", "B", "C"}},
        {"store:C|store:A", {"A", "C"}},
        {"#Work", {}},
        {"# work", {}},
    };
    for (const auto& [expression, expected] : cases) {
        SCOPED_TRACE(expression);
        EXPECT_EQ(StoreSelectionDSL::evaluate(StoreSelectionDSL::parse(expression), stores), expected);
    }
}

TEST(StoreSelectionDSL, MatchesOneStore) {
    const auto work = store("W", {"work", "x"});
    // A combined selector matches if any one member does. Without members, or with an empty tag
    // set, it has nothing that could match, so neither stands for all stores.
    const std::pair<StoreSelector, bool> cases[] = {
        {StoreSelector::all(), true},
        {tags({"work"}), true},
        {tags({"home"}), false},
        {tags({}), false},
        {ids({"W"}), true},
        {ids({"w"}), false},
        {StoreSelector::combined({}), false},
        {StoreSelector::combined({ids({"other"}), tags({"x"})}), true},
        {StoreSelector::combined({ids({"other"}), tags({"y"})}), false},
    };
    for (const auto& [selector, expected] : cases) {
        EXPECT_EQ(StoreSelectionDSL::matches(selector, work), expected);
    }
}

TEST(StoreSelector, EqualityComparesCaseAndPayload) {
    EXPECT_EQ(tags({"a", "b"}), tags({"b", "a"}));
    EXPECT_NE(tags({"a"}), ids({"a"}));
    // Tags and ids are sets, where order does not count, but the members of a combined selector
    // are a sequence. Swapping them gives an unequal selector, even though evaluation sorts the
    // result.
    EXPECT_NE(StoreSelector::combined({tags({"a"}), ids({"X"})}), StoreSelector::combined({ids({"X"}), tags({"a"})}));
    EXPECT_EQ(StoreSelector::all(), StoreSelector::all());
    EXPECT_NE(StoreSelector::all(), StoreSelector::combined({}));
}

}  // namespace
}  // namespace folivar
