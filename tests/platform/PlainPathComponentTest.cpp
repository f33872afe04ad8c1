/*
 * Runs isPlainPathComponent over a table of names, accepting those that are one real path
 * component and refusing empty, dot, slash and NUL names.
 */
#include "platform/PlainPathComponent.h"

#include <gtest/gtest.h>

#include <string>

namespace folivar {
namespace {

TEST(PlainPathComponent, AcceptsOnlySingleComponents) {
    // Views with an explicit length keep the NUL, where a plain literal would end.
    const std::pair<std::string_view, bool> cases[] = {
        {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", true},
        {"_system", true},
        {"...", true},
        {".hidden", true},
        {"a b", true},
        {"a\\b", true},
        {"", false},
        {".", false},
        {"..", false},
        {"/", false},
        {"a/b", false},
        {"../x", false},
        {"/etc", false},
        {"x/", false},
        {std::string_view("a\0b", 3), false},
        {std::string_view("\0", 1), false},
    };
    for (auto [name, plain] : cases) EXPECT_EQ(isPlainPathComponent(name), plain) << std::string(name);
}

}  // namespace
}  // namespace folivar
