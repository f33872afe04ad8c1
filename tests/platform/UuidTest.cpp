/*
 * Checks the text form of random UUIDs: the layout, the version and variant digits, the match
 * between both letter cases, and that a thousand of them differ.
 */
#include "platform/Uuid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

namespace folivar {
namespace {

// Requires the 8-4-4-4-12 grouping with hex letters in one case; digits pass for either case.
bool hasStandardShape(const std::string& text, bool upper) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c)) ||
                   (std::isalpha(static_cast<unsigned char>(c)) && (upper ? !std::isupper(c) : !std::islower(c)))) {
            return false;
        }
    }
    return true;
}

TEST(Uuid, TextIsUpperCaseVersion4WithLowerCaseTwin) {
    Uuid uuid = Uuid::random();
    std::string upper = uuid.string();
    std::string lower = uuid.lowercaseString();
    EXPECT_TRUE(hasStandardShape(upper, true)) << upper;
    EXPECT_TRUE(hasStandardShape(lower, false)) << lower;
    // Index 14 opens the third group and holds the version.
    EXPECT_EQ(upper[14], '4');
    // Index 19 opens the fourth group; its top two bits are 10, which leaves 8, 9, A or B.
    EXPECT_NE(std::string("89AB").find(upper[19]), std::string::npos) << upper;
    for (std::size_t i = 0; i < upper.size(); ++i) {
        EXPECT_EQ(std::tolower(static_cast<unsigned char>(upper[i])), lower[i]);
    }
}

TEST(Uuid, RandomUuidsDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(Uuid::random().string());
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace folivar
