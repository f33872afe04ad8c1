// What an opening does with every version of a key it finds on disk, tried on real store
// folders: each state a killed or failed session, a copy or an index put back can leave.

#include "StoreUnderTest.h"
#include "core/storage/Store.h"
#include "core/storage/StoreKeyError.h"
#include "platform/ExtendedAttribute.h"
#include "platform/Uuid.h"
#include "support/FileBytes.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <SQLiteCpp/Database.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <sys/xattr.h>
#include <unistd.h>

namespace folivar {
namespace {

namespace fs = std::filesystem;
using test::paddedValue;
using test::StoreUnderTest;

constexpr const char* kGenerationAttribute = "user.folivar.generation";

std::vector<std::string> headsOf(const crdt::Bytes& bytes) {
    Document document("k", "/nonexistent", bytes);
    return runSync(document.getHeads());
}

// Every entry of objects/ with its bytes.
std::map<std::string, crdt::Bytes> objectsOf(const fs::path& store) {
    std::map<std::string, crdt::Bytes> entries;
    for (const auto& entry : fs::directory_iterator(store / "objects")) {
        entries[entry.path().filename().string()] = test::readFileBytes(entry.path());
    }
    return entries;
}

// Whether some entry of objects/ holds a document with exactly these heads.
bool onDisk(const fs::path& store, const std::vector<std::string>& heads) {
    for (const auto& [name, bytes] : objectsOf(store)) {
        try {
            if (headsOf(bytes) == heads) return true;
        } catch (const std::exception&) {
        }
    }
    return false;
}

std::vector<std::string> leftovers(const fs::path& store) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : objectsOf(store)) {
        if (name.starts_with(".tmp-") || name.starts_with(".deleted-")) names.push_back(name);
    }
    return names;
}

void removeIndex(const fs::path& store) {
    for (const char* name : {"index.sqlite", "index.sqlite-wal", "index.sqlite-shm"}) fs::remove(store / name);
}

void copyIndex(const fs::path& from, const fs::path& to) {
    removeIndex(to);
    for (const char* name : {"index.sqlite", "index.sqlite-wal"}) {
        if (fs::exists(from / name)) fs::copy_file(from / name, to / name);
    }
}

std::string indexGeneration(const fs::path& store) {
    SQLite::Database index((store / "index.sqlite").string(), SQLite::OPEN_READONLY);
    SQLite::Statement select(index, "SELECT value FROM storeState WHERE name = 'generation'");
    return select.executeStep() ? select.getColumn(0).getText() : "0";
}

void writeDocumentFile(const fs::path& file, const crdt::Bytes& bytes, const std::string& key) {
    fs::remove(file);
    test::writeFileBytes(file, bytes);
    ExtendedAttribute{Document::keyAttributeName, key}.setOn(file);
}

std::string temporaryName() { return ".tmp-" + Uuid::random().lowercaseString(); }

// The state of the key k in each place an opening looks.
enum class InPlace { absent, acknowledged, newerUnanswered, refused, damaged };
enum class Kept { none, older, sameInode };
enum class Row { current, behind, missing };
enum class Marker { none, inFlight, refusedNoted };

std::string describe(InPlace inPlace, Kept kept, Row row, Marker marker) {
    static const char* places[] = {"absent", "acknowledged", "newer unanswered", "refused", "damaged"};
    static const char* keptFiles[] = {"none", "older", "same inode"};
    static const char* rows[] = {"current", "behind", "missing"};
    static const char* markers[] = {"none", "in flight", "refused noted"};
    return std::string("in place ") + places[static_cast<int>(inPlace)] + ", kept " + keptFiles[static_cast<int>(kept)] +
           ", row " + rows[static_cast<int>(row)] + ", marker " + markers[static_cast<int>(marker)];
}

bool canOccur(InPlace inPlace, Kept kept, Row row, Marker marker) {
    // Only a write whose file could not be taken back is noted refused, and its previous file
    // is then kept beside it.
    if ((inPlace == InPlace::refused) != (marker == Marker::refusedNoted)) return false;
    if (inPlace == InPlace::refused && kept != Kept::older) return false;
    if (inPlace == InPlace::absent && kept == Kept::sameInode) return false;
    // A file goes with its row; the index of a session that settled is trusted unchecked.
    if (inPlace == InPlace::absent && row == Row::current && marker == Marker::none) return false;
    // Files beside a document are left only by a session cut short, or found beside an index
    // that is not the files' own.
    if (marker == Marker::none && kept != Kept::none && row == Row::current) return false;
    return true;
}

// A store whose key k was acknowledged as 0 and then as 1 (V0, V1) beside a key "other", with
// the index of V0's time kept; and V2, a write of 2 on V1 that was never acknowledged.
struct LaidOutStore : ::testing::Test {
    test::TempDir root;
    fs::path base = root / "base";
    fs::path earlierIndex = root / "earlier-index";
    crdt::Bytes v0, v1, v2;

    void SetUp() override {
        {
            StoreUnderTest s(base);
            runSync(s.store->set("other", paddedValue(7)));
            runSync(s.store->set("k", paddedValue(0)));
        }
        v0 = test::readFileBytes(base / "objects" / "k.automerge");
        fs::create_directories(earlierIndex);
        copyIndex(base, earlierIndex);
        {
            StoreUnderTest s(base);
            runSync(s.store->set("k", paddedValue(1)));
        }
        v1 = test::readFileBytes(base / "objects" / "k.automerge");
        Document unanswered("k", "/nonexistent", v1);
        runSync(unanswered.setValue(paddedValue(2)));
        v2 = runSync(unanswered.getData());
    }

    // A copy of the base laid out in the given state.
    fs::path layOut(const std::string& name, InPlace inPlace, Kept kept, Row row, Marker marker) const {
        const fs::path folder = root / name;
        test::copyWithAttributes(base, folder);
        const fs::path file = folder / "objects" / "k.automerge";
        const std::string currentGeneration = indexGeneration(folder);
        switch (inPlace) {
            case InPlace::absent: fs::remove(file); break;
            case InPlace::acknowledged: break;
            case InPlace::newerUnanswered:
            case InPlace::refused: writeDocumentFile(file, v2, "k"); break;
            case InPlace::damaged: writeDocumentFile(file, {'n', 'o', 't', ' ', 'a', ' ', 'd', 'o', 'c'}, "k"); break;
        }
        const fs::path keptFile = folder / "objects" / temporaryName();
        if (kept == Kept::older) writeDocumentFile(keptFile, inPlace == InPlace::acknowledged ? v0 : v1, "k");
        if (kept == Kept::sameInode) fs::create_hard_link(file, keptFile);
        if (row == Row::behind) copyIndex(earlierIndex, folder);
        if (row == Row::missing) removeIndex(folder);
        if (marker != Marker::none) {
            // The group cut short noted its generation, with the index's before it, on objects/.
            ExtendedAttribute{kGenerationAttribute, "77 " + currentGeneration}.setOn(folder / "objects");
            std::ofstream out(folder / (std::string(Store::writesMarkerPrefix) + "cut-short"));
            if (marker == Marker::refusedNoted) {
                std::string heads;
                for (const auto& head : headsOf(v2)) heads += (heads.empty() ? "" : ",") + head;
                out << "refused 11 k.automerge " << heads.size() << " " << heads << "\n";
            }
        }
        return folder;
    }
};

// What a reader gets of k: its value's number, "absent" or "damaged".
std::string valueOfK(StoreUnderTest& s) {
    try {
        const auto value = s.get("k");
        if (!value) return "absent";
        return std::to_string(*(*value)["n"]->intValue());
    } catch (const StoreKeyError&) {
        return "damaged";
    }
}

TEST_F(LaidOutStore, EveryStateOpensToItsAcknowledgedValueWithNothingUnprovenLostAndNothingLeft) {
    int tried = 0;
    for (const auto inPlace : {InPlace::absent, InPlace::acknowledged, InPlace::newerUnanswered, InPlace::refused, InPlace::damaged}) {
        for (const auto kept : {Kept::none, Kept::older, Kept::sameInode}) {
            for (const auto row : {Row::current, Row::behind, Row::missing}) {
                for (const auto marker : {Marker::none, Marker::inFlight, Marker::refusedNoted}) {
                    if (!canOccur(inPlace, kept, row, marker)) continue;
                    const std::string name = describe(inPlace, kept, row, marker);
                    SCOPED_TRACE(name);
                    const fs::path folder = layOut("case " + std::to_string(++tried), inPlace, kept, row, marker);
                    const auto before = objectsOf(folder);

                    StoreUnderTest s(folder);
                    const std::string value = valueOfK(s);
                    // Every acknowledged version is the key's value; a write that landed
                    // unanswered is never replaced by an older one; no refused value is read.
                    const std::map<InPlace, std::set<std::string>> allowed = {
                        {InPlace::absent, {"absent", "1"}},
                        {InPlace::acknowledged, {"1"}},
                        {InPlace::newerUnanswered, {"2"}},
                        {InPlace::refused, {"1"}},
                        {InPlace::damaged, {"damaged", "1"}},
                    };
                    EXPECT_TRUE(allowed.at(inPlace).contains(value)) << value;
                    // Nothing unproven is deleted: each version found is on disk still, or in the
                    // value's history.
                    std::set<std::string> history;
                    if (value != "damaged") {
                        for (const auto& entry : runSync(s.store->getHistory("k"))) history.insert(entry.hash);
                    }
                    for (const auto& [entry, bytes] : before) {
                        if (entry == "other.automerge" || (inPlace == InPlace::refused && bytes == v2)) continue;
                        std::vector<std::string> heads;
                        try {
                            heads = headsOf(bytes);
                        } catch (const std::exception&) {
                            bool kept = false;
                            for (const auto& [after, afterBytes] : objectsOf(folder)) kept = kept || afterBytes == bytes;
                            EXPECT_TRUE(kept) << "the damaged file is gone";
                            continue;
                        }
                        const bool inHistory = std::all_of(heads.begin(), heads.end(), [&](const std::string& head) {
                            return history.contains(head);
                        });
                        EXPECT_TRUE(inHistory || onDisk(folder, heads)) << entry << " lost";
                    }
                    EXPECT_EQ(leftovers(folder), std::vector<std::string>{});
                    // The index agrees with the reads.
                    const auto rows = runSync(s.store->scan({}));
                    const std::map<std::string, JSONValue> scanned(rows.begin(), rows.end());
                    EXPECT_EQ(scanned.at("other"), paddedValue(7));
                    if (value == "absent" || value == "damaged") {
                        EXPECT_FALSE(scanned.contains("k"));
                    } else {
                        EXPECT_EQ(scanned.at("k"), paddedValue(std::stoi(value)));
                    }

                    // A second opening changes nothing.
                    const auto afterFirst = objectsOf(folder);
                    test::LogCapture capture;
                    s.reopen();
                    EXPECT_EQ(valueOfK(s), value);
                    EXPECT_EQ(objectsOf(folder), afterFirst);
                    // A damaged file kept in place is logged each time it is read.
                    for (const auto& line : capture.lines()) {
                        EXPECT_TRUE(line.starts_with("[Store] Loaded ") ||
                                    (value == "damaged" && line.starts_with("[Store] Error loading document for k:")))
                            << line;
                    }
                }
            }
        }
    }
    EXPECT_GT(tried, 60);
}

// A set killed between the link of the old file and the rename leaves the link; once later
// writes are acknowledged and an earlier index is put back, that old version must not come back
// over the newest one, neither from the link nor from a copy made by hand.
TEST_F(LaidOutStore, ALeftoverOfAnOldVersionNeverReplacesTheNewestAfterAnEarlierIndexIsPutBack) {
    for (const bool copy : {false, true}) {
        SCOPED_TRACE(copy ? "a copy of the old file" : "the link of the old file");
        const fs::path folder = root / (copy ? "copy" : "link");
        test::copyWithAttributes(base, folder);
        const fs::path file = folder / "objects" / "k.automerge";
        const fs::path keptFile = folder / "objects" / temporaryName();
        if (copy) {
            test::writeFileBytes(keptFile, test::readFileBytes(file));
        } else {
            fs::create_hard_link(file, keptFile);
        }
        std::ofstream(folder / (std::string(Store::writesMarkerPrefix) + "killed"));
        fs::create_directories(root / "index-of-v1");
        copyIndex(folder, root / "index-of-v1");
        {
            StoreUnderTest s(folder);
            runSync(s.store->set("k", paddedValue(2)));
            runSync(s.store->set("k", paddedValue(3)));
        }
        copyIndex(root / "index-of-v1", folder);
        const auto newest = headsOf(test::readFileBytes(file));

        StoreUnderTest s(folder);
        EXPECT_EQ(s.get("k"), std::optional<JSONValue>(paddedValue(3)));
        EXPECT_EQ(headsOf(test::readFileBytes(file)), newest);
        EXPECT_EQ(runSync(s.store->scan({})).at(0), (Store::KeyValue{"k", paddedValue(3)}));
        EXPECT_EQ(leftovers(folder), std::vector<std::string>{});
    }
}

// A file whose key record names a key of another file name (renamed, its record edited by
// hand, or garbage), found without an index: it is kept aside under a name no key uses, so no
// read of its name answers another key's document and no write replaces it.
TEST(StoreRecovery, AFileWhoseRecordNamesAnotherKeyIsKeptAsideBeforeItsNameIsWritten) {
    struct Damage {
        const char* name;
        std::string fileKey;  // the key whose file name the file is found under
        std::function<void(const fs::path& objects)> apply;
    };
    const std::vector<Damage> damages = {
        {"renamed notes_1 -> notes_9", "notes_9",
         [](const fs::path& objects) { fs::rename(objects / "notes_1.automerge", objects / "notes_9.automerge"); }},
        {"record edited to notes/7", "notes/1",
         [](const fs::path& objects) {
             ExtendedAttribute{Document::keyAttributeName, "notes/7"}.setOn(objects / "notes_1.automerge");
         }},
        {"a 4,000-byte garbage record", "notes/1",
         [](const fs::path& objects) {
             const std::string garbage(4000, '\x7f');
             ExtendedAttribute{Document::keyAttributeName, garbage}.setOn(objects / "notes_1.automerge");
         }},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        test::TempDir root;
        const fs::path folder = root / "store";
        {
            StoreUnderTest s(folder);
            for (int n = 1; n <= 3; ++n) runSync(s.store->set("notes/1", paddedValue(n)));
            runSync(s.store->set("plain", paddedValue(9)));
        }
        const auto objects = folder / "objects";
        const auto bytes = test::readFileBytes(objects / "notes_1.automerge");
        damage.apply(objects);
        removeIndex(folder);

        test::LogCapture capture;
        StoreUnderTest s(folder);
        const auto lines = capture.lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) { return line.starts_with("[Store] Kept the document file "); }),
                  1)
            << ::testing::PrintToString(lines);
        EXPECT_EQ(s.get(damage.fileKey), std::nullopt);
        EXPECT_EQ(s.historySize(damage.fileKey), 0u);
        runSync(s.store->set(damage.fileKey, paddedValue(4)));
        EXPECT_EQ(s.historySize(damage.fileKey), 1u);
        bool kept = false;
        for (const auto& [name, entryBytes] : objectsOf(folder)) kept = kept || (name.starts_with(".kept-") && entryBytes == bytes);
        EXPECT_TRUE(kept) << "the file of notes/1 is gone";
        EXPECT_EQ(s.get("plain"), std::optional<JSONValue>(paddedValue(9)));
    }
}

// The same under an index that is trusted unchecked: a file put into objects/ by hand is found
// when its name is first used, and a read never answers another key's document.
TEST(StoreRecovery, AFileNoRowClaimsIsReadOnlyUnderTheKeyItRecords) {
    test::TempDir root;
    const fs::path other = root / "other";
    {
        StoreUnderTest s(other);
        runSync(s.store->set("a/b", paddedValue(1)));
        runSync(s.store->set("a/b", paddedValue(2)));
        runSync(s.store->set("notes/1", paddedValue(3)));
    }
    const fs::path folder = root / "store";
    {
        StoreUnderTest s(folder);
        runSync(s.store->set("plain", paddedValue(9)));
    }
    const auto objects = folder / "objects";
    const auto notesBytes = test::readFileBytes(other / "objects" / "notes_1.automerge");
    for (const auto& [from, to] : {std::pair{"a_b.automerge", "a_b.automerge"}, std::pair{"notes_1.automerge", "notes_9.automerge"}}) {
        fs::copy_file(other / "objects" / from, objects / to);
        const auto key = ExtendedAttribute::get(other / "objects" / from, Document::keyAttributeName);
        ExtendedAttribute{Document::keyAttributeName, *key}.setOn(objects / to);
    }

    StoreUnderTest s(folder);
    EXPECT_EQ(s.get("a_b"), std::nullopt);
    EXPECT_THROW(runSync(s.store->set("a_b", paddedValue(5))), StoreKeyError);
    EXPECT_EQ(s.get("a/b"), std::optional<JSONValue>(paddedValue(2)));
    EXPECT_EQ(s.historySize("a/b"), 2u);
    EXPECT_EQ(s.get("notes_9"), std::nullopt);
    runSync(s.store->set("notes_9", paddedValue(6)));
    EXPECT_EQ(s.historySize("notes_9"), 1u);
    bool kept = false;
    for (const auto& [name, bytes] : objectsOf(folder)) kept = kept || (name.starts_with(".kept-") && bytes == notesBytes);
    EXPECT_TRUE(kept) << "the file recording notes/1 is gone";
}

// Writes as groups do, each with a generation of its own.
void writeSixGroups(const fs::path& folder, int first) {
    StoreUnderTest s(folder);
    for (int n = first; n < first + 6; ++n) runSync(s.store->set("k" + std::to_string(n % 3), paddedValue(n)));
}

// An index that is not the files' own is never taken for it: one of another timeline after
// as many groups, or any index beside a folder whose generation was removed or is garbage.
TEST(StoreRecovery, AnIndexThatIsNotTheFilesOwnIsCheckedAgainstThemWhateverTheGenerations) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& store, const fs::path& otherIndex)> apply;
    };
    const std::vector<Case> cases = {
        {"the other timeline's index after as many groups",
         [](const fs::path& store, const fs::path& otherIndex) { copyIndex(otherIndex, store); }},
        {"an earlier index, the folder's generation removed",
         [](const fs::path& store, const fs::path&) { ::removexattr((store / "objects").c_str(), kGenerationAttribute); }},
        {"an earlier index, the folder's generation garbage",
         [](const fs::path& store, const fs::path&) {
             ExtendedAttribute{kGenerationAttribute, "abc"}.setOn(store / "objects");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir root;
        const fs::path backup = root / "backup";
        {
            StoreUnderTest s(backup);
            runSync(s.store->set("gone", paddedValue(1)));
            runSync(s.store->set("k0", paddedValue(0)));
        }
        // Timeline A: as many groups as B below, then its index is kept.
        test::copyWithAttributes(backup, root / "a");
        {
            StoreUnderTest s(root / "a");
            runSync(s.store->set("gone", paddedValue(2)));
            runSync(s.store->set("a-only", paddedValue(3)));
        }
        writeSixGroups(root / "a", 10);
        // Timeline B: the backup restored, "gone" deleted, six other groups, a new key.
        const fs::path folder = root / "b";
        test::copyWithAttributes(backup, folder);
        {
            StoreUnderTest s(folder);
            runSync(s.store->delete_("gone"));
            runSync(s.store->set("new", paddedValue(5)));
        }
        writeSixGroups(folder, 20);
        if (std::string(c.name).starts_with("an earlier")) copyIndex(backup, folder);
        c.apply(folder, root / "a");

        StoreUnderTest s(folder);
        std::map<std::string, JSONValue> scanned;
        for (auto& [key, value] : runSync(s.store->scan({}))) scanned.emplace(key, value);
        const std::map<std::string, JSONValue> expected = {
            {"k0", paddedValue(24)}, {"k1", paddedValue(25)}, {"k2", paddedValue(23)}, {"new", paddedValue(5)}};
        EXPECT_EQ(scanned, expected);
        for (const auto& [key, value] : expected) EXPECT_EQ(s.get(key), std::optional<JSONValue>(value)) << key;
        EXPECT_EQ(s.get("gone"), std::nullopt);
        EXPECT_EQ(s.store->countItems(), 4);
        // Checked once: the index is the files' own from then on.
        test::LogCapture capture;
        s.reopen();
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Store] Loaded 4 documents"});
    }
}

// A copy that dropped the extended attributes (cp -r, tar without --xattrs) is noticed while its
// index still knows the keys: the files get their key records back, so a later loss of the
// index finds every key under its own name.
TEST(StoreRecovery, ACopyWithoutAttributesGetsItsKeyRecordsBackWhileItsIndexKnowsTheKeys) {
    test::TempDir root;
    const fs::path original = root / "original";
    const std::vector<std::string> keys = {"_meta", "my_key", "notes/1", "view:abc", "x_y/z"};
    {
        StoreUnderTest s(original);
        for (std::size_t i = 0; i < keys.size(); ++i) runSync(s.store->set(keys[i], paddedValue(static_cast<int>(i))));
    }
    const fs::path copy = root / "copy";
    fs::copy(original, copy, fs::copy_options::recursive);
    ASSERT_FALSE(ExtendedAttribute::get(copy / "objects" / "notes_1.automerge", Document::keyAttributeName));
    { StoreUnderTest s(copy); }
    removeIndex(copy);

    StoreUnderTest s(copy);
    EXPECT_EQ(s.store->getAllKeys(), keys);
    std::vector<std::string> scanned;
    for (const auto& [key, value] : runSync(s.store->scan({}))) scanned.push_back(key);
    EXPECT_EQ(scanned, (std::vector<std::string>{"my_key", "notes/1", "view:abc", "x_y/z"}));
    EXPECT_EQ(s.get("x_y_z"), std::nullopt);
    runSync(s.store->set("x_y/z", paddedValue(10)));
    EXPECT_EQ(s.get("x_y/z"), std::optional<JSONValue>(paddedValue(10)));
    EXPECT_EQ(s.historySize("x_y/z"), 2u);
}

}  // namespace
}  // namespace folivar
