/*
 * Checks, as a table, how recovery decides what to do with the files found for one key after an
 * interrupted write or deletion. Each row lists the versions found, the heads in the key's index
 * row and whether rows can be trusted; helpers turn this into the decision's input, including
 * which version contains which. The decision returns one action per version in the same order.
 * Nothing touches the disk, so a state left by a kill at any moment can be written down directly.
 */
#include "core/storage/KeyRecovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace folivar {
namespace {

using Action = KeyRecovery::Action;
using Place = KeyRecovery::Version::Place;

// Versions are written by their heads: "v0" < "v1" < "v2" (each contains those before it),
// "fork" contains "v0" only, and "bad" does not read.
bool containsVersion(const std::string& whole, const std::string& part) {
    // An unreadable version contains nothing, not even itself, so this check has to come before
    // the equality test.
    if (whole == "bad" || part == "bad") return false;
    if (whole == part) return true;
    // Past the equality test, "fork" contains just "v0", and the next check keeps it out of the
    // numbered versions. "fork" and "v1" therefore contain neither each other, which gives the
    // table its pairs that cannot be ordered.
    if (whole == "fork") return part == "v0";
    if (part == "fork") return false;
    // Plain string order is enough for these names because they differ in a single digit: "v2" >
    // "v1" means v2 contains v1.
    return whole > part;
}

// One file as a table row states it. The flags default to false, so a row names them just where
// the file is a second link to the one in place or has been refused.
struct Given {
    Place place;
    std::string heads;
    bool sameFileAsInPlace = false;
    bool refused = false;
};

KeyRecovery::Found found(const std::vector<Given>& versions, std::optional<std::string> rowHeads, bool rowsTrusted) {
    KeyRecovery::Found input;
    input.rowHeads = std::move(rowHeads);
    input.rowsTrusted = rowsTrusted;
    for (const auto& given : versions) {
        const bool readable = given.heads != "bad";
        // Readability follows from the heads: "bad" becomes an unreadable version with empty
        // heads, so the decision has no heads to compare for it.
        input.versions.push_back({given.place, readable, readable ? given.heads : "", given.sameFileAsInPlace, given.refused});
    }
    for (const auto& a : versions) {
        input.contains.emplace_back();
        // Row a, column b tells whether a contains b, with indexes matching the versions. For v2
        // and v1 this gives {true, true} and {false, true}.
        for (const auto& b : versions) input.contains.back().push_back(containsVersion(a.heads, b.heads));
    }
    return input;
}

// The expected actions pair with the versions by position. Absent row heads mean that the index
// has no row for the key.
struct Case {
    const char* name;
    std::vector<Given> versions;
    std::optional<std::string> rowHeads;
    bool rowsTrusted;
    std::vector<Action> expected;
};

TEST(KeyRecovery, EachStateGetsTheActionOfItsRow) {
    const Place in = Place::inPlace, kept = Place::kept, deleted = Place::deleted;
    // Containment often settles a row without the index: v2 in place makes a kept v1 removable
    // whether the trusted row names v1 or v2. Trust matters where containment gives no answer.
    // With a damaged file in place and v1 kept, a trusted row naming v1 puts v1 in place and moves
    // the damaged file aside; untrusted, the damaged file stays and v1 goes aside. Removal is
    // expected where a version is contained in another, was refused, does not read, or is ruled
    // out by trusted rows.
    const std::vector<Case> cases = {
        // Kept files of writes.
        {"kill between link and rename: the link is the file in place",
         {{in, "v1"}, {kept, "v1", true}}, "v1", true, {Action::keep, Action::remove}},
        {"kill after the rename, before the commit: the write landed unanswered and stays",
         {{in, "v2"}, {kept, "v1"}}, "v1", true, {Action::keep, Action::remove}},
        {"kill after the commit, before the kept file went",
         {{in, "v2"}, {kept, "v1"}}, "v2", true, {Action::keep, Action::remove}},
        {"a stale link under an index put back never goes back over a newer file",
         {{in, "v2"}, {kept, "v0"}}, "v0", false, {Action::keep, Action::remove}},
        {"a new file finished but not renamed is newer: it takes the place",
         {{in, "v1"}, {kept, "v2"}}, "v1", true, {Action::remove, Action::putInPlace}},
        {"a kept file that does not read was never a version", {{in, "v1"}, {kept, "bad"}}, "v1", false,
         {Action::keep, Action::remove}},
        {"a refused file is replaced by the version its write kept",
         {{in, "v2", false, true}, {kept, "v1"}}, "v1", true, {Action::remove, Action::putInPlace}},
        {"...even when the rows cannot be trusted",
         {{in, "v2", false, true}, {kept, "v1"}}, std::nullopt, false, {Action::remove, Action::putInPlace}},
        {"a new key's refused file goes", {{in, "v2", false, true}}, std::nullopt, true, {Action::remove}},
        {"a refused file holding its row's history with nothing kept is kept aside, unread",
         {{in, "v2", false, true}}, "v1", true, {Action::keepAside}},
        {"a kept copy holding refused heads goes", {{in, "v1"}, {kept, "v2", false, true}}, "v1", true,
         {Action::keep, Action::remove}},
        {"the file went missing: the kept version the trusted row names goes back",
         {{kept, "v1"}}, "v1", true, {Action::putInPlace}},
        {"a new key's unfinished file under trusted rows goes", {{kept, "v1"}}, std::nullopt, true, {Action::remove}},
        {"the file went missing and the kept one is not the row's: it stays aside", {{kept, "v0"}}, "v1", true,
         {Action::keepAside}},
        {"a file of no known key under rows not trusted stays aside", {{kept, "v1"}}, std::nullopt, false,
         {Action::keepAside}},
        {"with nothing in place and rows not trusted, a kept file stays aside",
         {{kept, "v1"}}, "v1", false, {Action::keepAside}},
        {"a damaged file in place stays and the kept one is kept aside, without trusted rows",
         {{in, "bad"}, {kept, "v1"}}, "v1", false, {Action::keep, Action::keepAside}},
        {"a damaged file in place goes aside for the version the trusted row names",
         {{in, "bad"}, {kept, "v1"}}, "v1", true, {Action::keepAside, Action::putInPlace}},
        {"versions that cannot be ordered: the one in place stays, the other aside",
         {{in, "fork"}, {kept, "v1"}}, "v1", false, {Action::keep, Action::keepAside}},
        {"...also when the trusted row names neither",
         {{in, "fork"}, {kept, "v1"}}, "v2", true, {Action::keep, Action::keepAside}},
        {"several kept versions: the newest one in place wins, the rest go",
         {{in, "v2"}, {kept, "v1"}, {kept, "v0"}, {kept, "v2", true}}, std::nullopt, false,
         {Action::keep, Action::remove, Action::remove, Action::remove}},
        // Files of deletions.
        {"a deletion killed before its commit: the file goes back", {{deleted, "v1"}}, "v1", true,
         {Action::putInPlace}},
        {"a deletion committed: its file goes", {{deleted, "v1"}}, std::nullopt, true, {Action::remove}},
        {"a deletion and a new write of the key in one group, killed before the commit: the "
         "acknowledged version goes back over the unanswered one",
         {{in, "fork"}, {deleted, "v1"}}, "v1", true, {Action::remove, Action::putInPlace}},
        {"a deletion and a new write of the key, killed before the new file's rename: the acknowledged "
         "version goes back, the unfinished file goes",
         {{deleted, "v1"}, {kept, "fork"}}, "v1", true, {Action::putInPlace, Action::remove}},
        {"the same group committed", {{in, "fork"}, {deleted, "v1"}}, "fork", true, {Action::keep, Action::remove}},
        {"a deletion's file under an index put back stays aside", {{deleted, "v1"}}, "v1", false,
         {Action::keepAside}},
        {"a deletion's file the newer file in place contains goes, whatever the rows",
         {{in, "v2"}, {deleted, "v1"}}, "v1", false, {Action::keep, Action::remove}},
        // Nothing beside the file.
        {"a file alone stays", {{in, "v1"}}, "v0", false, {Action::keep}},
        {"a damaged file alone stays", {{in, "bad"}}, "v1", true, {Action::keep}},
    };
    for (const auto& c : cases) {
        // Comparing whole vectors also checks that there is one action per version. A mismatch
        // does not stop the loop, so one run reports each failing state by name.
        EXPECT_EQ(KeyRecovery::decide(found(c.versions, c.rowHeads, c.rowsTrusted)), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace folivar
