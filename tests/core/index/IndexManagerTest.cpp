/*
 * Exercises an SQLite table that keeps one row per key with its JSON text, optional string type,
 * write time and document stamp. Tests write through the index and read back through get or scan,
 * and open a raw connection to the same file when they need rows or commits the index would not
 * make itself. Later tests cover the incremental side: a position taken from an index is handed
 * back to learn which keys were written since, and is refused once another connection has
 * committed. The last one checks that openings and writes wait for locks.
 */
#include "core/index/IndexManager.h"
#include "support/ForkedChild.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

namespace folivar {
namespace {

// The folder is declared before the index so that it exists when the database is opened and is
// removed only after the database has been closed.
struct IndexManagerTest : ::testing::Test {
    test::TempDir dir;
    IndexManager index{dir / "index.sqlite"};

    std::vector<std::string> keys(const std::vector<IndexedObject>& rows) {
        std::vector<std::string> result;
        for (const auto& row : rows) result.push_back(row.key);
        return result;
    }
    // The default {} means no filter at all, which differs from an empty JSONObject: the first
    // returns every row, the second keeps objects only.
    std::vector<std::string> scanKeys(std::optional<std::string> prefix, std::optional<JSONObject> filter = {}) {
        return keys(index.scan(prefix, filter));
    }
};

using Keys = std::vector<std::string>;

TEST_F(IndexManagerTest, CreatesTheTableAndTypeIndex) {
    SQLite::Database raw((dir / "index.sqlite").string());
    SQLite::Statement columns(raw, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('objects') ORDER BY cid");
    std::vector<std::string> described;
    while (columns.executeStep()) {
        // Each column becomes "name type notnull pk". The key reads 0 for notnull and 1 for pk
        // because SQLite does not make a TEXT primary key NOT NULL by itself.
        described.push_back(columns.getColumn(0).getString() + " " + columns.getColumn(1).getString() + " " +
                            std::to_string(columns.getColumn(2).getInt()) + " " +
                            std::to_string(columns.getColumn(3).getInt()));
    }
    EXPECT_EQ(described, (Keys{"key TEXT 0 1", "type TEXT 0 0", "data TEXT 1 0", "updatedAt INTEGER 1 0",
                               "heads TEXT 0 0", "fileId INTEGER 0 0", "fileTime INTEGER 0 0",
                               "fileSize INTEGER 0 0"}));
    SQLite::Statement indexes(raw, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'idx_objects_type'");
    ASSERT_TRUE(indexes.executeStep());
    EXPECT_NE(indexes.getColumn(0).getString().find("objects(type)"), std::string::npos);
}

TEST_F(IndexManagerTest, ReopeningKeepsRows) {
    index.upsert("k", JSONObject{{"type", "note"}});
    // The first index is still open here, so the row must already be committed to the file to be
    // seen.
    IndexManager reopened(dir / "index.sqlite");
    auto row = reopened.get("k");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->type, "note");
    EXPECT_EQ(row->data, R"({"type":"note"})");
}

TEST_F(IndexManagerTest, UpsertRecordsTypeDataAndTime) {
    using namespace std::chrono;
    auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    index.upsert("a", JSONArray{1, 2});
    index.upsert("b", JSONObject{{"type", 7}});
    index.upsert("c", JSONObject{{"type", "task"}, {"done", false}});
    auto a = index.get("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, std::nullopt);
    EXPECT_EQ(a->data, "[1,2]");
    EXPECT_GE(a->updatedAt, before);
    EXPECT_EQ(index.get("b")->type, std::nullopt);
    EXPECT_EQ(index.get("c")->type, "task");
    EXPECT_EQ(index.get("missing"), std::nullopt);

    // Times are whole milliseconds, so without a pause both writes could get the same one and the
    // strict comparison below would fail.
    std::this_thread::sleep_for(milliseconds(5));
    index.upsert("a", "text");
    auto again = index.get("a");
    EXPECT_EQ(again->data, "\"text\"");
    EXPECT_GT(again->updatedAt, a->updatedAt);
    EXPECT_EQ(index.scan(std::nullopt, std::nullopt).size(), 3u);  // still one row per key
}

TEST_F(IndexManagerTest, NonFiniteValueIsRefusedAndKeepsThePreviousRow) {
    index.upsert("k", JSONObject{{"n", 1}});
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        // JSON has no form for NaN or infinity. The refusal must leave the table as it was, both
        // for a key that has a row and for a new one.
        EXPECT_THROW(index.upsert("k", JSONObject{{"n", bad}}), JSONEncodingError);
        EXPECT_THROW(index.upsert("new", JSONArray{bad}), JSONEncodingError);
    }
    EXPECT_EQ(index.get("k")->data, R"({"n":1})");
    EXPECT_EQ(index.get("new"), std::nullopt);
}

TEST_F(IndexManagerTest, DeleteRemovesOnlyThatKeyAndMissingKeysAreNoError) {
    index.upsert("a", 1);
    index.upsert("b", 2);
    index.delete_("a");
    index.delete_("never");
    EXPECT_EQ(scanKeys(std::nullopt), (Keys{"b"}));
}

TEST_F(IndexManagerTest, PrefixIsExactAndCaseSensitive) {
    for (const char* key : {"abc", "a_b", "a%c", "apple", "note:1", "note:2", "notes", "A", "a\\b", "a"}) {
        index.upsert(key, 1);
    }
    struct Case {
        std::string prefix;
        Keys expected;
    };
    const Case cases[] = {
        {"a_", {"a_b"}},           // "_" is no wildcard
        {"a%", {"a%c"}},           // nor is "%"
        {"A", {"A"}},              // case-sensitive
        {"note:", {"note:1", "note:2"}},
        {"a\\", {"a\\b"}},
        {"", {"A", "a", "a%c", "a\\b", "a_b", "abc", "apple", "note:1", "note:2", "notes"}},
        {"zzz", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(scanKeys(c.prefix), c.expected) << "prefix " << c.prefix;
}

TEST_F(IndexManagerTest, PrefixesEndingInHighBytesAndUnicode) {
    // 0xFF cannot be raised by one, so an upper bound for this prefix would have to drop it and
    // raise the byte before: the range from k FF ends at "l". The row "l" checks that this end is
    // left out.
    const std::string high = "k\xFF";
    index.upsert(high, 1);
    index.upsert(high + "\xFF" + "x", 2);
    index.upsert("l", 3);
    index.upsert("caf\xC3\xA9", 4);  // café
    index.upsert("caf\xC3\xA9s", 5);
    // Differs from the accented spelling in its bytes (65 instead of C3 A9), so that prefix must
    // not find it.
    index.upsert("cafe", 6);
    EXPECT_EQ(scanKeys(high), (Keys{high, high + "\xFF" + "x"}));
    EXPECT_EQ(scanKeys("caf\xC3\xA9"), (Keys{"caf\xC3\xA9", "caf\xC3\xA9s"}));
}

TEST_F(IndexManagerTest, RowsComeInByteOrder) {
    for (const char* key : {"a1", "Z1", "_meta", "b", "\xC3\xA9"}) index.upsert(key, 1);
    // Z is 5A, _ is 5F, a is 61 and the accented letter starts with C3; sorting by locale or
    // ignoring case would give another order.
    EXPECT_EQ(scanKeys(std::nullopt), (Keys{"Z1", "_meta", "a1", "b", "\xC3\xA9"}));
}

TEST_F(IndexManagerTest, Filters) {
    index.upsert("t1", JSONObject{{"type", "task"}, {"done", true}, {"n", 2}});
    index.upsert("t2", JSONObject{{"type", "task"}, {"done", 1}, {"n", 2.5}});
    index.upsert("t3", JSONObject{{"type", "note"}, {"done", true}, {"m", 2}});
    index.upsert("seven", JSONObject{{"type", 7}, {"done", true}});
    index.upsert("list", JSONArray{1, 2});
    index.upsert("num", 5);
    index.upsert("str", "task");
    index.upsert("nul", nullptr);

    struct Case {
        const char* name;
        std::optional<JSONObject> filter;
        Keys expected;
    };
    // Members are compared by JSON kind as well as by value, and a missing member does not match,
    // not even null. A string type is matched, but a non-string one is ignored, so {type: 7}
    // behaves like the empty filter. A filter, even an empty one, drops rows that are not objects,
    // such as "str", whose whole value happens to be the text task.
    const Case cases[] = {
        {"no filter returns every row", std::nullopt, {"list", "nul", "num", "seven", "str", "t1", "t2", "t3"}},
        {"empty filter keeps objects only", JSONObject{}, {"seven", "t1", "t2", "t3"}},
        {"string type in SQL", JSONObject{{"type", "task"}}, {"t1", "t2"}},
        {"numeric type filters nothing", JSONObject{{"type", 7}}, {"seven", "t1", "t2", "t3"}},
        {"numeric type with another entry", JSONObject{{"type", 7}, {"done", true}}, {"seven", "t1", "t3"}},
        {"bool true is not int 1", JSONObject{{"done", true}}, {"seven", "t1", "t3"}},
        {"int 1 is not bool true", JSONObject{{"done", 1}}, {"t2"}},
        {"int 2 is not 2.5 and needs the member", JSONObject{{"n", 2}}, {"t1"}},
        {"double 2.0 is not int 2", JSONObject{{"n", 2.0}}, {}},
        {"type and member together", JSONObject{{"type", "note"}, {"done", true}}, {"t3"}},
        {"null entry needs a null member", JSONObject{{"done", nullptr}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(scanKeys(std::nullopt, c.filter), c.expected) << c.name;
    EXPECT_EQ(scanKeys("t", JSONObject{{"type", "task"}, {"n", 2}}), (Keys{"t1"}));
}

TEST_F(IndexManagerTest, DamagedRowsAreReturnedWithoutFilterAndDroppedWithOne) {
    index.upsert("ok", JSONObject{{"a", 1}});
    {
        SQLite::Database raw((dir / "index.sqlite").string(), SQLite::OPEN_READWRITE);
        raw.exec("INSERT INTO objects (key, type, data, updatedAt) VALUES ('bad', NULL, '{\"a\":', 0)");
    }
    auto rows = index.scan(std::nullopt, std::nullopt);
    ASSERT_EQ(keys(rows), (Keys{"bad", "ok"}));
    EXPECT_EQ(rows[0].data, "{\"a\":");
    // Telling whether a row is an object needs its text parsed, which fails for the cut-off one.
    EXPECT_EQ(scanKeys(std::nullopt, JSONObject{}), (Keys{"ok"}));
}

using Stamps = std::vector<std::pair<std::string, std::optional<DocumentStamp>>>;

TEST_F(IndexManagerTest, RowsKeepTheStampTheirLastWriteGave) {
    const DocumentStamp first{"aa,bb", 11};
    const DocumentStamp second{"cc", 12};
    index.upsert("plain", 1);
    index.upsert("stamped", 1, first);
    // The stamps are a second list, one for each value. The row "stamped" trades its first stamp
    // for the second.
    index.upsertAll({{"group", JSONObject{{"x", 1}}}, {"stamped", 2}}, {second, second});
    EXPECT_EQ(index.documentStamps(), (Stamps{{"group", second}, {"plain", std::nullopt}, {"stamped", second}}));

    // A write without a stamp takes the old one away: it no longer tells what the file holds.
    index.upsert("stamped", 3);
    // Sets stamps on existing rows only: "nobody" has no row, and none appears for it.
    index.updateStamps({{"plain", first}, {"nobody", first}});
    EXPECT_EQ(index.documentStamps(), (Stamps{{"group", second}, {"plain", first}, {"stamped", std::nullopt}}));
    EXPECT_EQ(index.get("plain")->data, "1");  // the value stays

    // An empty head list (a document without changes) is a stamp, not the lack of one.
    index.upsert("empty", 1, DocumentStamp{"", 13});
    EXPECT_EQ(index.documentStamps().front(), (Stamps::value_type{"empty", DocumentStamp{"", 13}}));
    EXPECT_EQ((DocumentStamp{"aa,bb", 0}.headList()), (Keys{"aa", "bb"}));
    // An empty head string splits into no heads, not into one empty head.
    EXPECT_TRUE(DocumentStamp{}.headList().empty());
    EXPECT_EQ(DocumentStamp::joinHeads({"aa", "bb"}), "aa,bb");
}

TEST(IndexManagerMigration, AnIndexWithoutStampColumnsGainsThemAndKeepsItsRows) {
    test::TempDir dir;
    {
        SQLite::Database old((dir / "index.sqlite").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        old.exec("CREATE TABLE objects (key TEXT PRIMARY KEY, type TEXT, data TEXT NOT NULL, updatedAt INTEGER NOT NULL)");
        old.exec("CREATE INDEX idx_objects_type ON objects(type)");
        old.exec("INSERT INTO objects VALUES ('a', 'note', '{\"type\":\"note\"}', 5)");
    }
    // The first opening adds the missing stamp columns (heads, fileId, fileTime and fileSize); the
    // second finds them there and must neither fail nor lose the stamp written in between.
    for (int opening = 0; opening < 2; ++opening) {
        IndexManager index(dir / "index.sqlite");
        EXPECT_EQ(index.get("a"), (IndexedObject{"a", "note", R"({"type":"note"})", 5})) << opening;
        if (opening == 0) {
            EXPECT_EQ(index.documentStamps(), (Stamps{{"a", std::nullopt}}));
            index.updateStamps({{"a", DocumentStamp{"ff", 7}}});
        } else {
            EXPECT_EQ(index.documentStamps(), (Stamps{{"a", DocumentStamp{"ff", 7}}}));
        }
    }
}

TEST_F(IndexManagerTest, CountLeavesOutUnderscoreKeys) {
    EXPECT_EQ(index.countItems(), 0);
    for (const char* key : {"_meta", "a_b", "x", "_", "%"}) index.upsert(key, 1);
    // Of five keys, "_meta" and "_" start with an underscore, leaving 3. An unescaped _ in a LIKE
    // pattern would match any character and so leave out "a_b", "x" and "%" too.
    EXPECT_EQ(index.countItems(), 3);
}

TEST_F(IndexManagerTest, KeysAreTakenAsDataNeverAsSQL) {
    const std::string hostile = "x'); DROP TABLE objects; --";
    index.upsert(hostile, JSONObject{{"type", "t'; --"}});
    EXPECT_EQ(scanKeys(hostile), (Keys{hostile}));
    EXPECT_EQ(scanKeys(std::nullopt, JSONObject{{"type", "t'; --"}}), (Keys{hostile}));
    index.delete_(hostile);
    // A count of zero also shows that the table still exists, as a dropped one would make the
    // query fail.
    EXPECT_EQ(index.countItems(), 0);
}

TEST_F(IndexManagerTest, OpeningSomethingThatIsNotADatabaseFails) {
    auto path = dir / "not-a-db.sqlite";
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        std::fputs("this is certainly not an SQLite database file, just text padding it out", file);
        std::fclose(file);
    }
    // SQLite looks at a file's header only when it first has to read the database, so the
    // constructor has to get that far for this to throw.
    EXPECT_THROW(IndexManager{path}, SQLite::Exception);
    // SQLite can create a missing file but not a missing folder.
    EXPECT_THROW(IndexManager{dir / "missing-folder" / "index.sqlite"}, SQLite::Exception);
}

}  // namespace
}  // namespace folivar

namespace folivar {
namespace {

// What the store's scans keep, worked out the long way from scan(): internal keys and rows whose
// data is not a JSON object or array left out, the rest parsed.
std::vector<std::pair<std::string, JSONValue>> scannedTheLongWay(IndexManager& index,
                                                                 const std::optional<std::string>& prefix,
                                                                 const std::optional<JSONObject>& filter) {
    std::vector<std::pair<std::string, JSONValue>> kept;
    for (const auto& row : index.scan(prefix, filter)) {
        if (row.key.starts_with("_")) continue;
        // A row whose text does not parse is left out and the loop goes on with the next one.
        try {
            auto value = JSONValue::decode(row.data);
            if (value.objectValue() || value.arrayValue()) kept.emplace_back(row.key, std::move(value));
        } catch (const JSONDecodingError&) {
        }
    }
    return kept;
}

TEST_F(IndexManagerTest, ScanValuesAndScanValueKeepWhatTheStoresScansKeep) {
    index.upsert("_meta", JSONObject{{"type", "task"}});
    index.upsert("task:1", JSONObject{{"type", "task"}, {"done", false}});
    index.upsert("task:2", JSONObject{{"type", "task"}, {"done", true}});
    index.upsert("task:3", JSONObject{{"done", false}});
    index.upsert("task:4", JSONArray{1, 2});
    index.upsert("task:5", 5);
    index.upsert("task:6", "text");
    index.upsert("task:7", nullptr);
    index.upsert("note:1", JSONObject{{"type", "note"}, {"done", false}});
    index.upsert("typed:1", JSONObject{{"type", 3}, {"done", false}});
    {
        SQLite::Database raw((dir / "index.sqlite").string(), SQLite::OPEN_READWRITE);
        // The type column says task, so this row gets past a match on type and only parsing its
        // data can leave it out.
        raw.exec("INSERT INTO objects (key, type, data, updatedAt) VALUES ('task:8', 'task', '{not json', 0)");
    }

    struct Case {
        const char* name;
        std::optional<std::string> prefix;
        std::optional<JSONObject> filter;
        Keys expected;
    };
    // The "_meta" row is of type task yet appears in no expected list, since internal keys are
    // left out whatever the filter.
    const std::vector<Case> cases = {
        {"everything", std::nullopt, std::nullopt, {"note:1", "task:1", "task:2", "task:3", "task:4", "typed:1"}},
        {"prefix", "task:", std::nullopt, {"task:1", "task:2", "task:3", "task:4"}},
        {"empty filter keeps objects only", "task:", JSONObject{}, {"task:1", "task:2", "task:3"}},
        {"member filter", std::nullopt, JSONObject{{"done", false}}, {"note:1", "task:1", "task:3", "typed:1"}},
        {"type and member", std::nullopt, JSONObject{{"type", "task"}, {"done", false}}, {"task:1"}},
        {"non-text type filters nothing", std::nullopt, JSONObject{{"type", 3}}, {"note:1", "task:1", "task:2", "task:3", "typed:1"}},
        {"no match", "zzz", JSONObject{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto values = index.scanValues(c.prefix, c.filter);
        Keys got;
        for (const auto& [key, value] : values) got.push_back(key);
        EXPECT_EQ(got, c.expected);
        // The literal lists check the keys; this also checks the parsed values and that both
        // routes agree.
        EXPECT_EQ(values, scannedTheLongWay(index, c.prefix, c.filter));
        // One key at a time gives the same answer as the scan, for kept and left-out keys alike.
        for (const auto& key : Keys{"_meta", "task:1", "task:2", "task:3", "task:4", "task:5", "task:6", "task:7",
                                    "task:8", "note:1", "typed:1", "absent"}) {
            // scanValue takes no prefix, so a key outside it could be found alone although the
            // scan rightly lacks it.
            if (c.prefix && !key.starts_with(*c.prefix)) continue;
            const auto kept = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == key; });
            const auto single = index.scanValue(key, c.filter);
            // Must stop on a mismatch: with a value here but none in the scan, the comparison
            // below would dereference end().
            ASSERT_EQ(single.has_value(), kept != values.end()) << key;
            if (single) {
                EXPECT_EQ(*single, kept->second) << key;
            }
        }
    }
}

TEST_F(IndexManagerTest, KeysWrittenSinceAPositionOrNothingWhenTheHistoryIsUnknown) {
    auto position = index.position();
    index.upsert("a", 1);
    index.delete_("b");
    index.upsert("a", 2);
    auto keys = index.keysWrittenSince(position);
    ASSERT_TRUE(keys);
    // Writes are listed in order, repeats included, and the delete counts although b had no row.
    EXPECT_EQ(*keys, (Keys{"a", "b", "a"}));
    // The position has moved on.
    keys = index.keysWrittenSince(position);
    ASSERT_TRUE(keys);
    EXPECT_TRUE(keys->empty());

    // Another object's position.
    IndexManager other(dir / "index.sqlite");
    auto foreign = other.position();
    // A position is good only with the index object that gave it, even when both have the same
    // file open.
    EXPECT_FALSE(index.keysWrittenSince(foreign));

    // A commit by another connection: from here on the history is unknown, and the position stays.
    other.upsert("c", 3);
    // Copied before the question, which takes the position by reference and moves it on when it
    // can answer. After a refusal both fields must be as they were.
    const auto stale = position;
    EXPECT_FALSE(index.keysWrittenSince(position));
    EXPECT_EQ(position.writes, stale.writes);
    EXPECT_EQ(position.dataVersion, stale.dataVersion);

    // More writes than are remembered.
    position = index.position();
    // 1100 writes overrun the remembered history. The answer is then nothing at all, not a partial
    // list that a caller could take for complete.
    for (int i = 0; i < 1100; ++i) index.upsert("many", i);
    EXPECT_FALSE(index.keysWrittenSince(position));
}

// Several kept results (one position each) over one index, as subscriptions keep them: a commit
// of another connection or process makes every one of them unknown, whichever asks first and
// whatever this object wrote around it; this object's own writes alone keep them known.
TEST_F(IndexManagerTest, EveryPositionNoticesACommitOfAnotherConnection) {
    const auto commitThroughAnotherConnection = [&] {
        SQLite::Database other((dir / "index.sqlite").string(), SQLite::OPEN_READWRITE);
        other.exec("INSERT OR REPLACE INTO objects (key, type, data, updatedAt) VALUES ('x', 'number', '1', 0)");
    };
    const auto commitFromAnotherProcess = [&] {
        ASSERT_TRUE(test::runInForkedChild(commitThroughAnotherConnection));
    };
    struct Case {
        const char* name;
        bool ownWriteBefore;  // written (and asked once) before the other's commit
        bool ownWriteAfter;   // written after it, before anybody asks
        std::function<void()> commit;
    };
    const Case cases[] = {
        {"another connection", false, false, commitThroughAnotherConnection},
        {"own write, then another connection", true, false, commitThroughAnotherConnection},
        {"another connection, then own write", false, true, commitThroughAnotherConnection},
        {"another process", true, true, commitFromAnotherProcess},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<IndexManager::Position> positions(3, index.position());
        if (c.ownWriteBefore) {
            index.upsert("a", 1);
            for (auto& position : positions) EXPECT_EQ(index.keysWrittenSince(position), Keys{"a"});
        }
        c.commit();
        // An own write after the foreign commit must not cover it up.
        if (c.ownWriteAfter) index.upsert("b", 2);
        // The first question must not use up the news: the second and third positions have to be
        // refused as well.
        for (auto& position : positions) EXPECT_FALSE(index.keysWrittenSince(position));

        // Known again from new positions, through own writes and repeated questions.
        positions.assign(3, index.position());
        index.upsert("c", 3);
        for (int round = 0; round < 2; ++round) {
            for (auto& position : positions) {
                // The first round reports c and moves each position on, so the second finds
                // nothing new.
                EXPECT_EQ(index.keysWrittenSince(position), round == 0 ? Keys{"c"} : Keys{});
            }
        }
    }
}

// Another connection on the index: a reader in the middle of its transaction, or a writer (a
// sqlite3 shell, a backup tool) holding the write lock for a moment. The index's own openings
// and writes wait for it instead of failing.
TEST(IndexManagerSharedFile, OpeningsAndWritesWaitForAnotherConnectionsShortTransaction) {
    using namespace std::chrono_literals;
    struct Holder {
        const char* name;
        const char* begin;
    };
    struct Operation {
        const char* name;
        std::function<void(const std::filesystem::path&)> run;
        Keys keysAfter;
    };
    // BEGIN DEFERRED takes no lock until something is read, hence the SELECT; BEGIN IMMEDIATE
    // takes the write lock at once.
    const Holder holders[] = {{"a reader", "BEGIN DEFERRED; SELECT count(*) FROM objects;"},
                              {"a writer", "BEGIN IMMEDIATE; UPDATE objects SET updatedAt = updatedAt;"}};
    // Each operation opens its own index, so the wait may be met in the opening or in the write.
    // The keys expected afterwards are in byte order and start from a file that holds only "old".
    const Operation operations[] = {
        {"opening", [](const auto& file) { IndexManager opened(file); }, {"old"}},
        {"upsert", [](const auto& file) { IndexManager(file).upsert("new", JSONObject{{"n", 1}}); }, {"new", "old"}},
        {"delete", [](const auto& file) { IndexManager(file).delete_("old"); }, {}},
        {"writeAll",
         [](const auto& file) {
             IndexManager(file).writeAll({{"new", IndexedValue::of(JSONObject{{"n", 2}})}}, {DocumentStamp{}}, {"old"});
         },
         {"new"}},
    };
    for (const Holder& holder : holders) {
        for (const Operation& operation : operations) {
            SCOPED_TRACE(std::string(operation.name) + " while " + holder.name + " holds its transaction");
            test::TempDir dir;
            const auto file = dir / "index.sqlite";
            // The temporary index closes at the end of the statement, so only the other connection
            // is open when the operation starts.
            IndexManager(file).upsert("old", JSONObject{{"n", 0}});

            SQLite::Database other(file.string(), SQLite::OPEN_READWRITE);
            other.exec(holder.begin);
            // Ends the other connection's transaction well within the wait, however busy the
            // machine, and well after the operation has met it.
            std::thread release([&] {
                std::this_thread::sleep_for(300ms);
                other.exec("COMMIT");
            });
            // Catching here matters beyond the report: an exception leaving this scope with the
            // thread still joinable would end the whole program.
            EXPECT_NO_THROW(operation.run(file));
            release.join();
            EXPECT_EQ(IndexManager(file).keys(), operation.keysAfter);
        }
    }
}

}  // namespace
}  // namespace folivar
