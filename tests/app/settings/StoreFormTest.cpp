/*
 * Checks how the store form turns typed text into a name and a set of tags, and tags back into
 * text. The conversions are checked mainly with tables of input and expected result.
 */
#include "app/settings/StoreForm.h"

#include <gtest/gtest.h>

namespace folivar {
namespace {

TEST(StoreForm, NamesLoseBlanksAtBothEndsButKeepLineBreaks) {
    struct Case {
        const char* typed;
        const char* name;
    };
    const Case cases[] = {
        {"  Work  ", "Work"},
        {"\tWork Notes\t", "Work Notes"},
        {"\u00A0Work\u3000", "Work"},  // no-break and ideographic spaces
        {"   ", ""},
        {"\t\u2003", ""},
        {"\nWork\n", "\nWork\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        StoreForm form;
        form.name = c.typed;
        EXPECT_EQ(form.trimmedName(), c.name) << c.typed;
    }
}

TEST(StoreForm, TagTextBecomesASetOfTrimmedTagsWithoutOneLeadingHash) {
    using Tags = std::set<std::string>;
    struct Case {
        const char* text;
        Tags tags;
    };
    // The order of steps shows in the results: split at commas, trim, drop one hash, then discard
    // what is empty. " # " trims to "#" and vanishes, while "# word" keeps the blank behind its
    // hash because nothing is trimmed again.
    const Case cases[] = {
        {"", {}},
        {"work, personal, projects,", {"work", "personal", "projects"}},
        {" ,, work ,,", {"work"}},
        {"work, #work", {"work"}},
        {"##double", {"#double"}},
        {"#", {}},
        {" # ", {}},
        {"# word", {" word"}},
        {"Work, work", {"Work", "work"}},
        {"\tdeep\u00A0, a b", {"deep", "a b"}},
    };
    for (const Case& c : cases) EXPECT_EQ(StoreForm::tagsFromText(c.text), c.tags) << c.text;
}

TEST(StoreForm, TagsShownInTheFormReadBackAsTheSameSet) {
    const std::set<std::string> tags{"work", "Home", "two words"};
    const std::string text = StoreForm::textFromTags(tags);
    // The set orders by byte value, so the capital H comes before the lower-case letters.
    EXPECT_EQ(text, "Home, two words, work");
    EXPECT_EQ(StoreForm::tagsFromText(text), tags);
    EXPECT_EQ(StoreForm::textFromTags({}), "");
}

}  // namespace
}  // namespace folivar
