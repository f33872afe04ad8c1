#pragma once

#include <optional>
#include <string>
#include <vector>

namespace folivar {

// What an opening does with the versions of one document file that a session cut short, or an
// index behind its files, leaves on disk: the file under its name, the previous files a write
// keeps (".tmp-" links or copies) and the files of deletions (".deleted-"). Pure, so the rule
// reads and is tested in one place; the store gathers what the disk and the index hold and
// carries the actions out.
//
// The rule: a version that was not refused is never replaced by an older one (version A
// contains B when every head of B is in A's history); when two versions cannot be ordered,
// both stay on disk and the one in place is kept; a leftover proven superseded is removed. The
// key's row names the version acknowledged last only when the rows are trusted: the index was
// written for these files, or is one group behind them after a kill. A row of an index put back
// from an earlier copy names nothing.
//
// The value, the version that ends under the file's name (first row that fits):
//   | what was found                                                  | value                |
//   | a candidate contains every other (the one in place on a tie)    | that one             |
//   |   ...unless nothing is in place (absent, or refused): then only |                      |
//   |   a refused file's place is taken by it                         |                      |
//   | rows trusted, a candidate holds the row's heads                 | that one (acknowledged) |
//   | a version in place, not refused (readable or damaged)           | it                   |
//   | otherwise                                                       | none: the key is absent |
// Candidates are the version in place unless refused, and the kept versions that rows 1-4 below
// do not remove.
//
// Each other version (first row that fits):
//   | version                                                          | action      |
//   | 1. a kept link to the file in place (same inode)                 | remove      |
//   | 2. a kept file that does not read (a write's unfinished file)    | remove      |
//   | 3. kept, its heads noted refused for this file                   | remove      |
//   | 4. a deletion's file the trusted row no longer names (committed) | remove      |
//   | 5. contained in the value                                        | remove      |
//   | 6. in place, readable, replaced by the acknowledged value        | remove (it landed unanswered after the last commit) |
//   | 7. in place, damaged, replaced                                   | keep aside  |
//   | 8. in place, refused, and a value or no row (a new key's)        | remove      |
//   |    (with a row and no value it holds the acknowledged history)   | keep aside  |
//   | 9. kept, rows trusted, nothing in place, and a value or no row   | remove (its write never committed, or a committed deletion followed it) |
//   | 10. otherwise (cannot be ordered against the value)              | keep aside  |
// "Keep aside" moves a file to a name no reader or writer uses, so it is neither read nor
// replaced.
class KeyRecovery {
public:
    struct Version {
        enum class Place { inPlace, kept, deleted };
        Place place = Place::kept;
        bool readable = true;
        std::string heads;               // joined heads (DocumentStamp::joinHeads), when readable
        bool sameFileAsInPlace = false;  // a kept hard link of the file in place
        bool refused = false;            // the writes marker notes these heads as refused here
    };
    struct Found {
        std::vector<Version> versions;  // at most one in place
        // contains[a][b]: every head of version b is in version a's history (readable ones).
        std::vector<std::vector<bool>> contains;
        std::optional<std::string> rowHeads;  // the heads of the key's row, when it has one
        bool rowsTrusted = false;
    };
    enum class Action {
        keep,        // stays where it is (the value in place)
        putInPlace,  // the value: replaces whatever is under the file's name
        remove,
        keepAside,
    };

    // One action per version, in the order found.
    static std::vector<Action> decide(const Found& found);

private:
    static std::optional<std::size_t> valueOf(const Found& found, std::optional<std::size_t> inPlace,
                                              const std::vector<std::size_t>& candidates);
    static bool containsAll(const Found& found, std::size_t version, const std::vector<std::size_t>& candidates);
};

}  // namespace folivar
