/*
 * These tests drive a JSON document stored in a CRDT engine from two sides. One group writes
 * through Document and checks what comes back, along with history, saved files, merges and the
 * sync exchange; the other builds engine content by hand, loads its saved bytes and checks how
 * each kind of content reads as JSON and as index text. Asynchronous calls go through runSync, so
 * each step has finished before the next begins. The fixture gives each test a fresh directory and
 * an empty document, while log lines are compared through a capture opened just before the calls
 * under test.
 */
#include "core/storage/Document.h"
#include "core/storage/DocumentError.h"
#include "support/FileBytes.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <set>

namespace folivar {
namespace {

namespace fs = std::filesystem;

// A document whose root "value" was written by `write` directly through the engine, loaded
// the way a store loads a file.
template <class Write>
std::unique_ptr<Document> documentWithRaw(Write write) {
    crdt::Document raw;
    {
        // The inner scope ends the transaction before the engine document is saved, so the bytes
        // loaded below hold the committed change.
        auto tx = raw.transaction();
        write(tx);
        tx.commit();
    }
    // The path is a placeholder: tests using this helper read or attempt a revert but do not save,
    // so nothing is written to the working directory.
    return std::make_unique<Document>("k", "unused.automerge", raw.save());
}

// Member order matters here. Members are built top to bottom, so the directory exists before the
// path is formed and the path before the document takes it; destruction runs in reverse, so the
// document is gone before its directory.
struct DocumentTest : ::testing::Test {
    test::TempDir dir;
    fs::path file = dir / "k.automerge";
    Document document{"k", file};
};

// Covers the state before any write: no value, no changes, no heads, no sync state. Building a
// document with a path must not create the file either.
TEST_F(DocumentTest, NewDocumentIsEmpty) {
    EXPECT_EQ(runSync(document.getValue()), std::nullopt);
    EXPECT_TRUE(runSync(document.getHistory()).empty());
    EXPECT_TRUE(runSync(document.getHeads()).empty());
    EXPECT_FALSE(document.isDirty());
    EXPECT_FALSE(document.syncState());
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(DocumentTest, ValuesRoundTripWithStringsAsScalars) {
    // The rows pick edges of the JSON model: empty containers inside containers, the smallest
    // 64-bit integer, a top-level null, an empty member name and multi-byte UTF-8 in both a name
    // and a string.
    const JSONValue values[] = {
        JSONObject{{"a", JSONArray{1, 2.5, "x", true, nullptr}}},
        JSONArray{JSONArray{}, JSONObject{}, JSONArray{JSONArray{1}}, JSONObject{{"n", JSONObject{{"m", -7}}}}},
        "just text",
        INT64_MIN,
        -0.5,
        false,
        nullptr,
        JSONObject{{"", "empty member name"}, {"caf\xC3\xA9", "\xF0\x9F\x8C\xBF"}},
    };
    // All values go into the same document, so each write also replaces a root of another kind,
    // such as an object by an array and then by plain text.
    for (const auto& value : values) {
        runSync(document.setValue(value));
        auto back = runSync(document.getValue());
        // A stored null must come back as a present value holding null, not as an absent one. The
        // assertion also guards the dereference that follows.
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, value) << value.encode();
    }
    // The loop left a different value at the root, so the object is written again before its
    // engine form is inspected.
    runSync(document.setValue(JSONObject{{"a", JSONArray{1, 2.5, "x", true, nullptr}}}));
    // The round trip cannot tell a scalar string from a text object, since both read as JSON
    // strings. Looking into the engine directly settles it, and std::get throws if the root or
    // member is not an object.
    auto root = document.doc().get(crdt::ObjId::root(), "value");
    auto map = std::get<crdt::ObjRef>(*root);
    auto list = std::get<crdt::ObjRef>(*document.doc().get(map.id, "a"));
    EXPECT_EQ(list.type, crdt::ObjType::List);
    EXPECT_TRUE(std::holds_alternative<std::string>(*document.doc().get(list.id, 2)));
    // Index 0 holds 1 and index 1 holds 2.5: the integer must stay an integer in the engine
    // instead of being widened to a double.
    EXPECT_TRUE(std::holds_alternative<std::int64_t>(*document.doc().get(list.id, 0)));
    EXPECT_TRUE(std::holds_alternative<double>(*document.doc().get(list.id, 1)));
}

// Writing an equal value is not skipped or folded into the old one. The second write builds a new
// root map with its own id and adds a second change to the history.
TEST_F(DocumentTest, EveryWriteIsOneChangeAndCreatesFreshObjects) {
    const JSONValue value = JSONObject{{"a", JSONObject{{"b", 1}}}};
    runSync(document.setValue(value));
    auto first = std::get<crdt::ObjRef>(*document.doc().get(crdt::ObjId::root(), "value"));
    runSync(document.setValue(value));
    auto second = std::get<crdt::ObjRef>(*document.doc().get(crdt::ObjId::root(), "value"));
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(runSync(document.getHistory()).size(), 2u);
}

TEST(DocumentReading, ConvertsEveryKindOfCRDTValue) {
    struct Case {
        const char* name;
        crdt::Value scalar;
        JSONValue expected;
    };
    // The base64 row can be checked by hand: 00 FF 10 is 24 bits, which split into the six-bit
    // groups 0, 15, 60 and 16, giving A, P, 8 and Q. Three bytes fill four characters exactly, so
    // no padding appears.
    const Case cases[] = {
        {"bytes as base64", crdt::Bytes{0x00, 0xFF, 0x10}, "AP8Q"},
        {"timestamp as milliseconds", crdt::Timestamp{1500}, 1500},
        {"counter as its value", crdt::Counter{42}, 42},
        {"unsigned as int", std::uint64_t{9}, 9},
        {"unknown kind as null", crdt::Unknown{13, {1, 2}}, nullptr},
        {"null", crdt::Null{}, nullptr},
    };
    for (const auto& c : cases) {
        if (std::holds_alternative<crdt::Unknown>(c.scalar)) continue;  // writes cannot make one
        // Each case gets its own document, so no value is read through the history of another.
        auto document = documentWithRaw([&](crdt::Transaction& tx) { tx.put(crdt::ObjId::root(), "value", c.scalar); });
        EXPECT_EQ(runSync(document->getValue()), std::optional<JSONValue>(c.expected)) << c.name;
    }
}

TEST(DocumentReading, TextObjectsReadAsStrings) {
    auto document = documentWithRaw([](crdt::Transaction& tx) {
        // A text object is a sequence edited by splices, unlike a string scalar. Here the splice
        // inserts at position 0 and deletes nothing.
        auto text = tx.putObject(crdt::ObjId::root(), "value", crdt::ObjType::Text);
        tx.splice(text, 0, 0, "h\xC3\xA9llo");
    });
    EXPECT_EQ(runSync(document->getValue()), std::optional<JSONValue>("h\xC3\xA9llo"));
}

TEST(DocumentReading, CounterIncrementsAreCounted) {
    auto document = documentWithRaw([](crdt::Transaction& tx) {
        auto map = tx.putObject(crdt::ObjId::root(), "value", crdt::ObjType::Map);
        tx.put(map, "n", crdt::Counter{5});
        // The increment is an operation of its own on top of the stored 5, so a reader that took
        // just the put value would give 5 where 8 is expected.
        tx.increment(map, "n", 3);
    });
    EXPECT_EQ(runSync(document->getValue()), std::optional<JSONValue>(JSONObject{{"n", 8}}));
}

// A large list holding every kind of value the engine has, read now and as of an earlier
// change, against the JSON built beside it.
TEST(DocumentReading, LargeListsOfEveryKindReadInOrder) {
    // The seven kinds repeat in turn. 3000 is 428 full cycles and 4 more, so each kind appears at
    // least 428 times, spread over the whole list.
    constexpr std::size_t kItems = 3000;
    crdt::Document raw;
    JSONArray expected;
    crdt::ObjId list;
    {
        auto tx = raw.transaction();
        list = tx.putObject(crdt::ObjId::root(), "value", crdt::ObjType::List);
        for (std::size_t i = 0; i < kItems; ++i) {
            auto at = static_cast<std::int64_t>(i);
            // Each branch adds one element to the engine list and one to the expected array. Since
            // the list has i elements at this point, inserting at i appends, and both sides keep
            // the same indexes.
            switch (i % 7) {
                case 0: tx.insert(list, i, at); expected.emplace_back(at); break;
                case 1: tx.insert(list, i, crdt::Counter{at}); expected.emplace_back(at); break;
                case 2: tx.insert(list, i, crdt::Timestamp{at * 1000}); expected.emplace_back(at * 1000); break;
                case 3: tx.insert(list, i, crdt::Bytes{0x00, 0xFF, 0x10}); expected.emplace_back("AP8Q"); break;
                case 4: {
                    auto text = tx.insertObject(list, i, crdt::ObjType::Text);
                    tx.splice(text, 0, 0, "t\xC3\xA9" + std::to_string(i));
                    expected.emplace_back("t\xC3\xA9" + std::to_string(i));
                    break;
                }
                case 5: {
                    // The member that is put and then removed must leave no trace, so the expected
                    // object lists just the inner array and the number.
                    auto map = tx.insertObject(list, i, crdt::ObjType::Map);
                    tx.put(map, "n", at);
                    tx.put(map, "gone", true);
                    tx.remove(map, "gone");
                    auto inner = tx.putObject(map, "inner", crdt::ObjType::List);
                    tx.insert(inner, 0, crdt::Null{});
                    expected.emplace_back(JSONObject{{"inner", JSONArray{nullptr}}, {"n", at}});
                    break;
                }
                // This branch takes the remaining case, i % 7 == 6, and nests the doubles 0.5, 1.5
                // and 2.5.
                default: {
                    auto inner = tx.insertObject(list, i, crdt::ObjType::List);
                    for (std::size_t j = 0; j < 3; ++j) tx.insert(inner, j, static_cast<double>(j) + 0.5);
                    expected.emplace_back(JSONArray{0.5, 1.5, 2.5});
                }
            }
        }
        tx.commit();
    }
    // Copied before the second transaction edits the expected array, so it still describes the
    // list as the first change left it.
    const JSONArray before = expected;
    {
        auto tx = raw.transaction();
        // Starting at 1 in steps of 7 reaches the elements inserted as counters. This has to come
        // before the removals, which shift indexes and would make the same steps land on other
        // kinds.
        for (std::size_t i = 1; i < kItems; i += 7) tx.increment(list, i, 100);  // counters
        for (std::size_t i = 1; i < kItems; i += 7) expected[i] = JSONValue(expected[i].intValue().value() + 100);
        // Going from the back keeps the indexes still to be visited unchanged by each removal. The
        // decrement inside the condition lets the unsigned index handle 0 and then stop. Indexes
        // 0, 10, up to 2990 go, leaving 2700 elements.
        for (std::size_t i = kItems; i-- > 0;) {
            if (i % 10 == 0) {
                tx.remove(list, i);
                expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        tx.commit();
    }
    Document document("k", "unused.automerge", raw.save());
    EXPECT_EQ(runSync(document.getValue()), std::optional<JSONValue>(expected));
    auto history = runSync(document.getHistory());
    ASSERT_EQ(history.size(), 2u);
    // History runs from oldest to newest, so entry 0 is the change that built the list. Reading as
    // of it must undo both the increments and the removals.
    EXPECT_EQ(runSync(document.getValueAt(history[0].hash)), std::optional<JSONValue>(before));
}

TEST(DocumentReading, MissingRootValueIsAbsentAndOtherRootKeysAreIgnored) {
    // The engine document is not empty here, so an absent result shows that the reader looks for
    // the root key "value" and does not treat other content as the value.
    auto document = documentWithRaw([](crdt::Transaction& tx) { tx.put(crdt::ObjId::root(), "other", true); });
    EXPECT_EQ(runSync(document->getValue()), std::nullopt);
}

TEST(DocumentReading, NestingBeyondTheJSONLimitReadsAsNull) {
    auto document = documentWithRaw([](crdt::Transaction& tx) {
        auto current = tx.putObject(crdt::ObjId::root(), "value", crdt::ObjType::List);
        // With the root list counted as the first level, the loop brings the nesting to kMaxDepth
        // + 10 lists, well past the limit.
        for (int depth = 1; depth < JSONValue::kMaxDepth + 10; ++depth) {
            current = tx.insertObject(current, 0, crdt::ObjType::List);
        }
    });
    auto value = runSync(document->getValue());
    ASSERT_TRUE(value);
    int depth = 0;
    const JSONValue* level = &*value;
    // Walks down the single chain of elements until something that is not an array turns up.
    // Checking the size first guards front() and shows that the cut level is replaced by a null,
    // not dropped.
    while (const auto* array = level->arrayValue()) {
        ASSERT_EQ(array->size(), 1u);
        level = &array->front();
        ++depth;
    }
    EXPECT_TRUE(level->isNull());
    // The arrays down to the limit survive and the innermost of them holds the null. If the reader
    // cut one level later, the result could be too deep for the encoder checked next.
    EXPECT_EQ(depth, JSONValue::kMaxDepth);
    EXPECT_NO_THROW((void)value->encode());
}

// The index row is written straight from the document; it must be the text and type that
// the document's JSON value gives, for every kind of content.
TEST(DocumentReading, IndexedValueIsTheValuesTextAndType) {
    using Write = std::function<void(crdt::Transaction&)>;
    const auto root = crdt::ObjId::root();
    // The returned writer runs later, inside documentWithRaw, after this helper's argument is
    // gone, so it captures copies rather than references.
    auto scalar = [root](crdt::Value value) -> Write {
        return [root, value](crdt::Transaction& tx) { tx.put(root, "value", value); };
    };
    // Builds a root map with one plain member and lets the callback add "type" in the form under
    // test, so the rows differ just in how that member is stored.
    auto mapWithType = [root](std::function<void(crdt::Transaction&, const crdt::ObjId&)> type) -> Write {
        return [root, type](crdt::Transaction& tx) {
            auto map = tx.putObject(root, "value", crdt::ObjType::Map);
            tx.put(map, "n", std::int64_t{1});
            type(tx, map);
        };
    };
    struct Case {
        const char* name;
        Write write;
        // Fixes the exact text as well. Rows without it rely on the comparison with the text and
        // type derived from the JSON value.
        std::optional<std::string> expectedData = std::nullopt;  // checked when given
    };
    // The largest unsigned value, 18446744073709551615, does not fit a signed 64-bit integer and
    // reads as a double, whose nearest value is 2^64, hence the final digit 6. Doubles keep their
    // sign at zero and lose a fraction that is zero, giving -0 and 4.
    const std::vector<Case> cases = {
        {"int", scalar(std::int64_t{-7}), "-7"},
        {"unsigned within range", scalar(std::uint64_t{9}), "9"},
        {"unsigned above the signed range", scalar(std::uint64_t{18446744073709551615ULL}), "18446744073709551616"},
        {"integral double", scalar(4.0), "4"},
        {"negative zero", scalar(-0.0), "-0"},
        {"double", scalar(0.1), "0.1"},
        {"bool", scalar(true), "true"},
        {"null", scalar(crdt::Null{}), "null"},
        {"counter", scalar(crdt::Counter{42}), "42"},
        {"timestamp", scalar(crdt::Timestamp{1500}), "1500"},
        {"bytes", scalar(crdt::Bytes{0x00, 0xFF, 0x10}), R"("AP8Q")"},
        {"text needing escapes", scalar(std::string("q\"\\\n\x01 \xC3\xA9")), "\"q\\\"\\\\\\n\\u0001 \xC3\xA9\""},
        {"text object",
         [root](crdt::Transaction& tx) {
             auto text = tx.putObject(root, "value", crdt::ObjType::Text);
             tx.splice(text, 0, 0, "h\xC3\xA9llo");
         },
         "\"h\xC3\xA9llo\""},
        {"map in key order, removed and incremented members",
         [root](crdt::Transaction& tx) {
             auto map = tx.putObject(root, "value", crdt::ObjType::Map);
             // Keys go in out of order on purpose. The expected text sorts them by bytes: the
             // empty key first, B (42 hex) before a (61 hex), and the accented letter, which
             // starts with C3, after z.
             for (const char* key : {"z", "\xC3\xA9", "a", "B", ""}) tx.put(map, key, std::string(key));
             tx.put(map, "gone", true);
             tx.remove(map, "gone");
             tx.put(map, "count", crdt::Counter{5});
             tx.increment(map, "count", 3);
             auto list = tx.putObject(map, "list", crdt::ObjType::List);
             tx.insert(list, 0, 1.5);
             tx.insert(list, 1, crdt::Null{});
             auto inner = tx.insertObject(list, 2, crdt::ObjType::Map);
             tx.put(inner, "x", std::int64_t{1});
             // Removing the null at index 1 moves the map from index 2 to 1, so the text must
             // close the gap without a stray comma or null.
             tx.remove(list, 1);
         },
         R"({"":"","B":"B","a":"a","count":8,"list":[1.5,{"x":1}],"z":"z",")" "\xC3\xA9" R"(":")" "\xC3\xA9" R"("})"},
        {"list of mixed kinds",
         [root](crdt::Transaction& tx) {
             auto list = tx.putObject(root, "value", crdt::ObjType::List);
             tx.insert(list, 0, std::string("a"));
             auto text = tx.insertObject(list, 1, crdt::ObjType::Text);
             tx.splice(text, 0, 0, "t");
             // The empty list and empty map check that a container with no members still writes
             // both of its brackets.
             tx.insertObject(list, 2, crdt::ObjType::List);
             tx.insertObject(list, 3, crdt::ObjType::Map);
             tx.insert(list, 4, crdt::Timestamp{7});
         },
         R"(["a","t",[],{},7])"},
        {"type as a string", mapWithType([](auto& tx, const auto& map) { tx.put(map, "type", std::string("note")); })},
        {"type as a text object", mapWithType([](auto& tx, const auto& map) {
             tx.splice(tx.putObject(map, "type", crdt::ObjType::Text), 0, 0, "task");
         })},
        {"type as bytes", mapWithType([](auto& tx, const auto& map) { tx.put(map, "type", crdt::Bytes{1, 2}); })},
        {"type as a number", mapWithType([](auto& tx, const auto& map) { tx.put(map, "type", std::int64_t{3}); })},
        {"type as a map", mapWithType([](auto& tx, const auto& map) { tx.putObject(map, "type", crdt::ObjType::Map); })},
        {"type inside a list",
         [root](crdt::Transaction& tx) {
             auto list = tx.putObject(root, "value", crdt::ObjType::List);
             // The root is a list, so this "type" belongs to an element one level down and not to
             // the document's own root.
             tx.put(tx.insertObject(list, 0, crdt::ObjType::Map), "type", std::string("note"));
         }},
        {"nesting beyond the limit",
         [root](crdt::Transaction& tx) {
             auto current = tx.putObject(root, "value", crdt::ObjType::Map);
             for (int depth = 1; depth < JSONValue::kMaxDepth + 10; ++depth) {
                 // Alternates the containers: odd depths put a list under the map's "m", even
                 // depths insert a map into that list. The limit is thus crossed with both kinds
                 // on the path.
                 current = depth % 2 ? tx.putObject(current, "m", crdt::ObjType::List)
                                     : tx.insertObject(current, 0, crdt::ObjType::Map);
             }
         }},
        {"no value", [root](crdt::Transaction& tx) { tx.put(root, "other", true); }},
    };
    for (const auto& c : cases) {
        auto document = documentWithRaw(c.write);
        // The same content is read along two routes: once into a JSON value and once straight into
        // index text. The JSON route serves as the reference for the other.
        const auto value = document->value();
        const auto indexed = document->indexedValue();
        ASSERT_EQ(indexed.has_value(), value.has_value()) << c.name;
        // The row without a root value ends here: both routes agree that there is nothing, and
        // there is no text or type to compare.
        if (!value) continue;
        const IndexedValue expected = IndexedValue::of(*value);
        EXPECT_EQ(indexed->data, expected.data) << c.name;
        EXPECT_EQ(indexed->type, expected.type) << c.name;
        if (c.expectedData) {
            EXPECT_EQ(indexed->data, *c.expectedData) << c.name;
        }
    }
    // The comparison alone would pass if neither found the type.
    const auto textType = std::find_if(cases.begin(), cases.end(),
                                       [](const Case& c) { return std::string(c.name) == "type as a text object"; });
    // The row is found by its name, so renaming it in the table means changing the lookup too; the
    // iterator is dereferenced without a check.
    auto typed = documentWithRaw(textType->write)->indexedValue();
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->type, std::optional<std::string>("task"));
}

TEST(DocumentReading, IndexedValueRefusesANonFiniteNumberAsEncodingDoes) {
    auto document = documentWithRaw([](crdt::Transaction& tx) {
        auto list = tx.putObject(crdt::ObjId::root(), "value", crdt::ObjType::List);
        // JSON has no form for infinity, though the engine can store it. As the index text is
        // written without going through the JSON encoder, it must refuse the number itself, with
        // the same error type.
        tx.insert(list, 0, std::numeric_limits<double>::infinity());
    });
    EXPECT_THROW((void)document->value()->encode(), JSONEncodingError);
    EXPECT_THROW((void)document->indexedValue(), JSONEncodingError);
}

TEST_F(DocumentTest, SaveWritesTheFileAndClearsDirty) {
    runSync(document.setValue(JSONObject{{"a", 1}}));
    EXPECT_TRUE(document.isDirty());
    runSync(document.save());
    EXPECT_FALSE(document.isDirty());
    // A second document built from the bytes on disk shows that the file alone is enough to
    // restore both the value and the heads.
    Document loaded("k", file, test::readFileBytes(file));
    EXPECT_EQ(runSync(loaded.getValue()), std::optional<JSONValue>(JSONObject{{"a", 1}}));
    EXPECT_EQ(runSync(loaded.getHeads()), runSync(document.getHeads()));
    // The file holds exactly the bytes getData returns, with nothing wrapped around them.
    EXPECT_EQ(test::readFileBytes(file), runSync(document.getData()));
}

TEST_F(DocumentTest, SaveIfNeededWritesOnlyWhenDirty) {
    // A new document is clean, so this call must leave no file behind; after the write below the
    // same call has to create one.
    runSync(document.saveIfNeeded());
    EXPECT_FALSE(fs::exists(file));
    runSync(document.setValue(1));
    runSync(document.saveIfNeeded());
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(document.isDirty());
}

TEST_F(DocumentTest, FailedSaveKeepsContentAndDirty) {
    // The parent directory "missing" is not created, so the save has nowhere to write and fails.
    Document homeless("k", dir / "missing" / "k.automerge");
    runSync(homeless.setValue("v"));
    EXPECT_THROW(runSync(homeless.save()), fs::filesystem_error);
    // Staying dirty after the failure matters: clearing the flag would make a later saveIfNeeded
    // skip content that is not on disk.
    EXPECT_TRUE(homeless.isDirty());
    EXPECT_EQ(runSync(homeless.getValue()), std::optional<JSONValue>("v"));
}

TEST_F(DocumentTest, InvalidBytesDoNotLoad) {
    EXPECT_THROW(Document("k", file, crdt::Bytes{0x85, 0x6f, 0x4a, 0x83, 1, 2, 3}), crdt::CrdtError);
    runSync(document.setValue(JSONObject{{"a", 1}}));
    auto bytes = runSync(document.getData());
    // Cuts a genuine save in half, so the data starts out valid and then ends early. Loading must
    // throw instead of giving a partial document.
    bytes.resize(bytes.size() / 2);
    EXPECT_THROW(Document("k", file, bytes), crdt::CrdtError);
}

TEST_F(DocumentTest, HistoryValueAtAndRevert) {
    runSync(document.setValue("first"));
    runSync(document.setValue("second"));
    runSync(document.setValue("third"));
    auto history = runSync(document.getHistory());
    ASSERT_EQ(history.size(), 3u);
    // Hashes are 64 lower-case hex digits, the text of 32 bytes. Writes carry no message, and the
    // timestamp is compared by absolute distance, so it may lie up to a minute either side of now.
    for (const auto& entry : history) {
        EXPECT_EQ(entry.hash.size(), 64u);
        EXPECT_EQ(entry.hash.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_FALSE(entry.message);
        EXPECT_LE(std::chrono::abs(entry.timestamp - std::chrono::system_clock::now()), std::chrono::minutes(1));
    }
    EXPECT_EQ(runSync(document.getValueAt(history[0].hash)), std::optional<JSONValue>("first"));
    EXPECT_EQ(runSync(document.getValueAt(history[1].hash)), std::optional<JSONValue>("second"));

    std::string upper = history[0].hash;
    // The cast to unsigned char is needed because std::toupper is undefined for negative char
    // values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Hash text is matched exactly, so the same digits in upper case name no change. A lookup
    // answers an unknown hash with an absent value, whereas the revert below throws.
    EXPECT_EQ(runSync(document.getValueAt(upper)), std::nullopt);
    EXPECT_EQ(runSync(document.getValueAt(std::string(64, '0'))), std::nullopt);

    // Saving first makes the document clean, so the later check can show that a failed revert
    // neither marks it dirty nor adds a change.
    runSync(document.save());
    // Caught by hand so that the message, which repeats the hash as it was given, can be compared
    // too.
    try {
        runSync(document.revertTo(upper));
        ADD_FAILURE() << "revert to an upper-case hash succeeded";
    } catch (const DocumentError& error) {
        EXPECT_EQ(error.message(), "Change not found: " + upper);
    }
    EXPECT_FALSE(document.isDirty());
    EXPECT_EQ(runSync(document.getHistory()).size(), 3u);

    // A revert goes forward: it writes the old value as a fourth change and leaves the three
    // earlier ones in place, so the later versions stay reachable.
    runSync(document.revertTo(history[0].hash));
    EXPECT_TRUE(document.isDirty());
    EXPECT_EQ(runSync(document.getValue()), std::optional<JSONValue>("first"));
    auto after = runSync(document.getHistory());
    ASSERT_EQ(after.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(after[i].hash, history[i].hash);
}

TEST_F(DocumentTest, RevertToAChangeWithoutValueFails) {
    auto raw = documentWithRaw([](crdt::Transaction& tx) { tx.put(crdt::ObjId::root(), "other", 1); });
    // The hash names a real change, so the failure comes from there being no value at that point
    // and not from an unknown hash.
    auto hash = runSync(raw->getHistory()).at(0).hash;
    EXPECT_THROW(runSync(raw->revertTo(hash)), DocumentError);
}

TEST_F(DocumentTest, ApplyingEncodedChangesReportsChangeOnce) {
    Document source("k", dir / "source.automerge");
    runSync(source.setValue(JSONObject{{"x", 1}}));
    crdt::Bytes changes;
    // Joins the encoded changes back to back in one buffer, the form applyEncodedChanges takes.
    // The hashes come from the same document, so each lookup finds its chunk.
    for (const auto& change : source.doc().changes()) {
        auto chunk = source.doc().encodedChange(change.hash);
        changes.insert(changes.end(), chunk->begin(), chunk->end());
    }
    // Opened after the source is prepared, so the exact comparison below sees just the lines of
    // the two apply calls.
    test::LogCapture capture;
    EXPECT_TRUE(runSync(document.applyEncodedChanges(changes)));
    // Applying the same changes again is harmless: the heads stay as they were, so the call
    // reports no change even though it received the same number of bytes.
    EXPECT_FALSE(runSync(document.applyEncodedChanges(changes)));
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "[Document] applyEncodedChanges: " + std::to_string(changes.size()) +
                                       " bytes, heads before: 0",
                                   "[Document] applyEncodedChanges: heads after: 1, changed: true",
                                   "[Document] applyEncodedChanges: " + std::to_string(changes.size()) +
                                       " bytes, heads before: 1",
                                   "[Document] applyEncodedChanges: heads after: 1, changed: false",
                               }));
    EXPECT_EQ(runSync(document.getValue()), std::optional<JSONValue>(JSONObject{{"x", 1}}));
}

TEST_F(DocumentTest, BadEncodedChangesFailAfterTheFirstLogLine) {
    test::LogCapture capture;
    // The first line is logged before the bytes are decoded, so it survives the failure, while the
    // line giving the heads afterwards is not reached.
    EXPECT_THROW(runSync(document.applyEncodedChanges(crdt::Bytes{0x85, 0x6f, 0x4a, 0x83, 9, 9})), crdt::CrdtError);
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"[Document] applyEncodedChanges: 6 bytes, heads before: 0"});
}

TEST_F(DocumentTest, MergeOfConcurrentChangesGivesTwoHeads) {
    runSync(document.setValue("base"));
    // Loading the other document from this one's bytes gives both the "base" change as a common
    // ancestor. The two writes that follow each build on it without knowing of the other, which
    // makes them concurrent.
    Document other("k", dir / "other.automerge", runSync(document.getData()));
    runSync(document.setValue("mine"));
    runSync(other.setValue("theirs"));

    test::LogCapture capture;
    // Kept in a variable because its size appears in the expected log and the same bytes are
    // merged a second time at the end.
    auto otherData = runSync(other.getData());
    EXPECT_TRUE(runSync(document.merge(otherData)));
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "[Document] merge: " + std::to_string(otherData.size()) +
                                       " bytes, local heads: 1, remote heads: 1",
                                   "[Document] merge: heads after: 2, changed: true",
                               }));
    auto heads = runSync(document.getHeads());
    ASSERT_EQ(heads.size(), 2u);
    for (const auto& head : heads) {
        EXPECT_EQ(head.size(), 64u);
        EXPECT_EQ(head.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    // One of the two whole values wins; the members are never combined.
    auto value = runSync(document.getValue());
    EXPECT_TRUE(value == JSONValue("mine") || value == JSONValue("theirs"));
    // The remote change is already present, so a repeated merge leaves the same two heads and
    // reports no change.
    EXPECT_FALSE(runSync(document.merge(otherData)));
}

TEST_F(DocumentTest, ChangedMeansTheSetOfHeadsDiffers) {
    // Same number of heads before and after, different heads: changed.
    runSync(document.setValue(1));
    Document other("k", dir / "other.automerge", runSync(document.getData()));
    // This write builds on the head both documents share, so after the merge it replaces that
    // head. The count goes from 1 to 1, and comparing counts would wrongly say that nothing
    // changed.
    runSync(other.setValue(2));
    EXPECT_TRUE(runSync(document.merge(runSync(other.getData()))));
    EXPECT_EQ(runSync(document.getHeads()).size(), 1u);
}

TEST_F(DocumentTest, MergeOfBadBytesFailsBeforeLogging) {
    test::LogCapture capture;
    // The first merge line names the number of remote heads, so the bytes must be read before it
    // can be logged. Bad input therefore leaves no line, unlike applyEncodedChanges.
    EXPECT_THROW(runSync(document.merge(crdt::Bytes{1, 2, 3})), crdt::CrdtError);
    EXPECT_TRUE(capture.lines().empty());
}

// Runs the sync protocol between two documents until neither has anything to send.
void syncUntilQuiet(Document& a, Document& b) {
    // The bound turns an exchange that does not settle into a test failure instead of an endless
    // loop.
    for (int round = 0; round < 20; ++round) {
        auto fromA = runSync(a.generateSyncMessage());
        if (fromA) runSync(b.receiveSyncMessage(*fromA));
        auto fromB = runSync(b.generateSyncMessage());
        if (fromB) runSync(a.receiveSyncMessage(*fromB));
        // Both sides must be silent in the same round. One side may have nothing to send while the
        // other still does, and that message can give the first something to answer.
        if (!fromA && !fromB) return;
    }
    FAIL() << "sync did not settle";
}

TEST_F(DocumentTest, SyncBringsTwoDocumentsTogether) {
    Document peer("k", dir / "peer.automerge");
    // Just one side has content; the peer starts empty and has to receive everything through
    // messages.
    runSync(document.setValue(JSONObject{{"from", "a"}}));
    syncUntilQuiet(document, peer);
    EXPECT_EQ(runSync(peer.getValue()), runSync(document.getValue()));
    EXPECT_TRUE(peer.syncState());
    // Both sides know they agree: nothing more to send.
    EXPECT_EQ(runSync(document.generateSyncMessage()), std::nullopt);
    EXPECT_EQ(runSync(peer.generateSyncMessage()), std::nullopt);
    // A fresh sync state starts the exchange over.
    runSync(document.initSyncState());
    EXPECT_TRUE(runSync(document.generateSyncMessage()));
}

TEST_F(DocumentTest, SyncMessageThatBringsNothingReportsNoChange) {
    Document peer("k", dir / "peer.automerge");
    // Even an empty document opens the exchange with a message, which gives the receiver something
    // valid to process that carries no changes.
    auto message = runSync(peer.generateSyncMessage());
    ASSERT_TRUE(message);
    test::LogCapture capture;
    EXPECT_FALSE(runSync(document.receiveSyncMessage(*message)));
    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_EQ(capture.lines()[0],
              "[Document] receiveSyncMessage: " + std::to_string(message->size()) + " bytes, heads before: 0");
    EXPECT_EQ(capture.lines()[1], "[Document] receiveSyncMessage: heads after: 0, changed: false");
    // Receiving a message sets up the sync state by itself; initSyncState was not called on this
    // document.
    EXPECT_TRUE(document.syncState());
}

TEST_F(DocumentTest, BadSyncMessageFailsAfterTheFirstLogLine) {
    test::LogCapture capture;
    // As with encoded changes, the size and the heads before are logged ahead of decoding, so a
    // message that does not decode leaves exactly that one line.
    EXPECT_THROW(runSync(document.receiveSyncMessage(crdt::Bytes{0x42, 0xFF})), crdt::CrdtError);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Document] receiveSyncMessage: 2 bytes, heads before: 0"});
}

}  // namespace
}  // namespace folivar
