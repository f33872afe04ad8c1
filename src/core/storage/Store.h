#pragma once

#include "core/index/ScanQuery.h"
#include "core/index/IndexManager.h"
#include "core/storage/Document.h"
#include "core/storage/StoreKeyError.h"
#include "core/storage/StoreMetadata.h"
#include "core/storage/SyncedStoreMetadata.h"
#include "platform/Executor.h"
#include "platform/FileGroupWrite.h"

#include <SQLiteCpp/Exception.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

namespace folivar {

// One store: a folder with one CRDT document file per key under objects/ and the index
// database index.sqlite. Owns its IndexManager and every loaded Document, and keeps a copy of
// the registry's StoreMetadata (it never writes metadata.json itself). An actor on the core
// executor.
//
// A session that writes leaves a marker file (writesMarkerPrefix) in the store folder until the
// store is dropped with its writes settled. Each group of writes also gives the document files a
// new random generation, noted on objects/ (with the one before it) before the files change and
// in the index with the rows, so an index of another copy or timeline never matches. Opening
// after a session cut short (a marker still there), on an index without rows, or on one whose
// generation is not the files' (or beside a folder whose note is missing or unreadable), first
// settles each file that has versions beside it (a write's kept file, a deletion's file, a
// refused file noted in the marker) by one rule, KeyRecovery's: a version that was not refused
// is never replaced by an older one, versions that cannot be ordered both stay on disk (the one
// in place is kept, the other moved aside as ".kept-..."), and a leftover proven superseded is
// removed. Then it holds the index to the document files, which are the truth: a row whose
// file is gone is removed, a file without a row gets one (under the key noted before its file
// was written, else the key its file records, else the key its name spells when no other key
// can spell it; a file without a record whose key cannot be told is logged and left unindexed,
// and one whose record names a key of another file name is moved aside as ".kept-..."), and a
// file that is not the one its row was written for (DocumentStamp) is read and its row
// corrected. An index found behind also gives each file without a key record the key of its
// row (a copy that dropped the attributes). One line logs what was rebuilt; takeRepairedKeys()
// tells which keys read otherwise since. A refused write that could not be taken back is noted
// in the marker with its heads (a write that landed unanswered is not), and no read of the key
// takes it up; when the note itself cannot be written (logged), the next opening takes that
// file for an unanswered write.
// What an opening cannot settle (a file that cannot be removed, put back or read) keeps the
// markers, so the next opening looks again. Any other opening reads only the index's keys. A
// document is loaded the first time an operation needs it and then stays loaded. A load whose
// read fails (of the index or of the file) fails that operation and leaves the key unread for
// the next one, so no write replaces a file that was never read. A document file that does
// not read as a document is logged and kept: every read of its key throws
// StoreKeyError::documentDamaged, scans, counts and the heads map leave the key out once that
// is known (the row's stamp then names no file, so later openings read it before offering its
// heads), the damage callback is told, and the next write of the key (local or a peer's) first
// moves the file aside as ".damaged-..." (one log line). A synced store thus asks its peers
// for the key, whose copy takes its place; a local write over it keeps its value on top of
// theirs (noteRewriteOnMerge). A key whose file no row claims is read when first used.
// A read of a key never takes up a file that records another key.
// getHeadsMap() answers unread keys from their stamps, after one look at the objects/ folder
// that loads the keys whose file is missing or has another inode than recorded. An index
// database found damaged (not a database, or a corrupt page at opening or under any later
// statement of the store) is set aside as index.sqlite.damaged and rebuilt from the files.
//
// What callers may rely on:
// - A local write (set, revertTo) goes document, then document file (replaced atomically), then
//   index row. A write that fails at any step is undone: the key keeps its previous value in
//   memory, in its file, in its index row and in its history, also after a restart and on a
//   full disk (the file it replaced is kept until its row is written and put back without
//   needing room), so what the page was told failed is never read back or synced. A value
//   that cannot be written as JSON (a non-finite number) is refused before anything changes.
// - Local writes (set, delete_, revertTo) are committed in groups: each applies in memory at
//   once and joins the store's open group; the first of them to wait lets the writes already
//   queued on the executor join too, then writes each key's file once (side by side, one flush
//   of the folder) and all their rows, upserts and deletions, in one transaction. Each returns
//   once that flush is over, so a write returns only when it is durable. A file that fails
//   fails only the writes of its key; a failed transaction fails the whole group. The end state
//   is the one the writes would give one after another with the same failures.
// - Only what stays is read: an operation that reads or changes a key (get, history, heads,
//   sync messages, remote changes) first waits while a local write of the key waits for its
//   group's flush, so it never sees, sends or builds on a change that is then undone;
//   getHeadsMap() waits for every key.
// - Keys map to file names by replacing "/" and then ":" with "_" (documentFileName). Two keys
//   that map to the same file cannot both live in one store: the second is refused with
//   StoreKeyError::invalidKey before anything is written, so one key's save never replaces
//   another key's file. Keys holding the NUL character are refused the same way.
// - Scans and counts read only the index and leave out keys beginning with "_".
// - The store never tells anybody of its own writes; the caller does.
// - Calls into a Document are co_awaited but never suspend today (a Document waits on
//   nothing), so they let no other operation in. Local writes of one key are not serialised
//   beyond that: while one waits for its group's flush, another write or a deletion of the key
//   joins the same group.
class Store {
public:
    // The tag of its log lines.
    static constexpr const char* kTag = "Store";

    using MetadataCallback = std::function<void(const SyncedStoreMetadata&)>;
    using DamageCallback = std::function<void(const std::string& key)>;
    using KeyValue = std::pair<std::string, JSONValue>;

    // The key of the store's synced metadata document.
    static constexpr const char* metaKey = "_meta";
    // The name of the file, in the store's folder, that a session which wrote keeps until the
    // store is dropped with its writes settled begins with this (see the class comment).
    static constexpr const char* writesMarkerPrefix = ".writes-";
    // The file, in the store's folder, of the keys whose value here is written again over their
    // peers' history once it arrives (noteRewriteOnMerge).
    static constexpr const char* rewriteOnMergeFileName = "rewrite-on-merge.json";

    // Opens the store in `directory`: creates objects/, opens the index, reads the key and stamp
    // of every row and brings the index in line with the files (see above). A row without a
    // stamp (an index from before stamps were kept) has its document loaded now and its stamp
    // written. A folder or index database that fails ends the opening with its error.
    Store(StoreMetadata metadata, std::filesystem::path directory);

    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const StoreMetadata& metadata() const { return metadata_; }
    const std::filesystem::path& directory() const { return directory_; }
    // The documents loaded so far (not the indexed keys still unread).
    const std::map<std::string, std::shared_ptr<Document>>& documents() const { return documents_; }
    // Whether the key has a loaded document, loading it first when it is indexed and unread.
    bool hasDocument(const std::string& key);
    const MetadataCallback& onMetadataChange() const { return onMetadataChange_; }
    // The keys whose rows opening added, corrected or removed after a crash, once: their values
    // changed for readers as by a remote change.
    std::vector<std::string> takeRepairedKeys();
    // The index, also read by live-query re-runs. Made again first where making it after damage
    // failed (a full disk, say), so each use tries again.
    IndexManager& indexManager();

    void updateMetadata(StoreMetadata metadata) { metadata_ = std::move(metadata); }
    void updateName(std::string name) { metadata_.name = std::move(name); }
    void updateTags(std::set<std::string> tags) { metadata_.tags = std::move(tags); }
    void updateOfflineOnly(bool isOfflineOnly) { metadata_.isOfflineOnly = isOfflineOnly; }
    void setOnMetadataChange(MetadataCallback callback) { onMetadataChange_ = std::move(callback); }
    // Called from the store's own step with each key whose document file is found damaged, so
    // that a synced store can ask its peers for the key again: from then on the key offers no
    // heads (getHeadsMap), also after a restart, until a write (local or a peer's) replaces it.
    void setOnDamageFound(DamageCallback callback) { onDamageFound_ = std::move(callback); }
    // Notes, durably, that the key's value here was written where the key's earlier history is
    // missing (its damaged file was set aside, or its deletion never reached the peers). When a
    // peer's history of the key then arrives and the merge takes the key to another value, the
    // value it had here is written again as a new change on top of both (applyRemoteMessages),
    // so it stays the key's value on every device. The note goes once that is done, once the
    // peers hold exactly this device's heads of the key (notePeersHold), or with a local
    // deletion. A local write to a damaged key notes it itself. Throws when it cannot be noted.
    void noteRewriteOnMerge(const std::string& key);
    // The relay holds exactly this device's heads of these keys: nothing older of them can
    // arrive from it any more, so their notes of noteRewriteOnMerge() go.
    void notePeersHold(const std::vector<std::string>& keys);

    // Writes {"name", "tags" (sorted)} from the in-memory record under "_meta". Never calls the
    // metadata callback.
    Task<void> writeMetaDocument();

    // The value of the key's document; else that of the document under the key's file-safe
    // form; else nothing. Reads a file only to load an indexed key's document.
    Task<std::optional<JSONValue>> get(std::string key);
    Task<void> set(std::string key, JSONValue value);
    Task<void> delete_(std::string key);
    // (key, value) pairs from the index, in key order; rows whose JSON is not an object or an
    // array are skipped.
    Task<std::vector<KeyValue>> scan(ScanQuery query);
    std::int64_t countItems();

    Task<std::vector<Document::HistoryEntry>> getHistory(std::string key);
    Task<std::optional<JSONValue>> getValueAt(std::string key, std::string hash);
    // Throws StoreKeyError::documentNotFound without a loaded document, DocumentError for an
    // unknown hash.
    Task<void> revertTo(std::string key, std::string hash);

    // Sync-facing operations. The three apply operations create the key's document when
    // needed, and save, index and check "_meta" only when the document's heads changed.
    // The heads of every loaded document and of every indexed key not read yet (from its stamp).
    Task<std::map<std::string, std::vector<std::string>>> getHeadsMap();
    Task<std::optional<crdt::Bytes>> generateSyncMessage(std::string key);
    Task<void> initSyncState(std::string key);
    Task<bool> receiveSyncMessage(std::string key, crdt::Bytes data);
    Task<bool> applyRemoteDocument(std::string key, crdt::Bytes data);
    Task<bool> applyEncodedChanges(std::string key, crdt::Bytes data);

    // How a remote message changes its document: receiveSyncMessage(), applyRemoteDocument()
    // or applyEncodedChanges().
    enum class RemoteOperation { receiveSyncMessage, merge, applyEncodedChanges };
    struct RemoteMessage {
        std::string key;
        crdt::Bytes data;
        RemoteOperation operation = RemoteOperation::receiveSyncMessage;
    };
    // One slot per message: whether it changed its document, or what made it fail.
    struct RemoteOutcome {
        bool changed = false;
        std::exception_ptr failure;
    };
    // Every message applied by its operation, with the documents they changed written as one
    // group: applied in memory in order, their files flushed side by side with one flush of the
    // folder, their index rows in one transaction, then "_meta" checked. A message that fails
    // leaves the others applied; a document whose file or row failed reports that failure in
    // each of its messages that changed it. When this returns, every change reported is durable.
    Task<std::vector<RemoteOutcome>> applyRemoteMessages(std::vector<RemoteMessage> messages);

    Task<void> saveAll();
    // The keys of the loaded documents and of the indexed keys not read yet, in key order.
    std::vector<std::string> getAllKeys() const;
    Task<std::optional<crdt::Bytes>> getDocumentData(std::string key);

    // The key with every "/" and then every ":" replaced by "_", plus ".automerge".
    static std::string documentFileName(const std::string& key);
    // The key with every "/" and then every ":" replaced by "_".
    static std::string fileSafeKey(const std::string& key);
    // Where a deletion keeps the document file until its group settles: ".deleted-" and part
    // of the file name's digest, so even the longest file name has one.
    static std::string setAsideFileName(const std::string& fileName);

private:
    // What undoing a failed local write of one key needs to know, taken before the write.
    struct LocalWrite {
        std::string key;
        std::shared_ptr<Document> document;
        std::vector<crdt::ChangeHash> heads;
        // The changes the write made, taken right after its document step (which never waits,
        // so nothing else is among them).
        std::vector<crdt::ChangeHash> changes;
        bool documentCreated = false;  // the write made the key's document
        bool keyHadFile = false;       // the key already held its document file name
        bool fileSetAside = false;     // a deletion moved the key's file to its set-aside name
    };

    static bool hasNul(const std::string& key);
    // <directory>/index.sqlite, set aside first when it is not an SQLite database.
    static std::filesystem::path usableIndexFile(const std::filesystem::path& directory);
    // Moves index.sqlite and its log aside as index.sqlite.damaged, logging why.
    static void setAsideIndex(const std::filesystem::path& directory, const std::string& reason);
    // Whether the failure says the index database is damaged (a corrupt page, not a database).
    static bool isIndexDamage(const SQLite::Exception& failure);
    // Sets the damaged index aside and writes a fresh one from the document files; the loaded
    // documents stay.
    void replaceDamagedIndex(const SQLite::Exception& failure);
    // A fresh index with a row for each document file; none where that fails part way.
    void makeIndexFromFiles();
    // The operation on the index; when it finds the database damaged, once more on the index
    // rebuilt from the files.
    template <class Operation>
    auto onIndex(Operation operation) -> decltype(operation(std::declval<IndexManager&>()));
    void loadExistingDocuments();
    // How the index stands against the document files, by their generations.
    enum class IndexStanding {
        current,        // written for the files as they are
        groupCutShort,  // one group behind them: its rows are the last committed
        behind,         // an earlier or another copy, or files that lost their note
    };
    // Also takes the files' current generation.
    IndexStanding indexStanding();
    // The generation the index holds when objects/ could not note one.
    static constexpr std::int64_t kNoGeneration = 0;
    // A new random generation of the document files, noted on objects/ with the one before it
    // before the files change; kNoGeneration when the folder refuses the note, which then keeps
    // no key records either (keyRecordsKept_).
    std::int64_t nextGeneration();
    // Notes in the index, and on objects/, that its rows are those of the files as they are now.
    void noteIndexCurrent();
    // Gives each indexed key's file without one its key record, once per index, or again when
    // the index was behind (files copied without their attributes).
    void recordKeys(bool evenIfRecorded);
    // The key a document file no row claims was written for: the key it records, a pending
    // key noted for its name, or the key its name spells when no other key can; else nothing.
    std::optional<std::string> keyOfFile(const std::string& name, const std::unordered_map<std::string, std::string>& pending) const;
    // Reads the key's file when no row or other key claims it and it holds this key's
    // document (a file the index lost); a write never replaces a file that was not read.
    void adoptUnclaimedFile(const std::string& key);
    // Moves a document file whose key record names a key of another file name out of the way,
    // under a name that keeps it, logging where; throws when it cannot.
    void keepAsideMisnamedFile(const std::string& name);
    // Moves the key's damaged file out of the way under a name that keeps it, logging where.
    void setAsideDamagedFile(const std::string& key);
    // Notes the key's file as damaged and tells onDamageFound_.
    void noteDamageFound(const std::string& key);
    // Makes the row's stamp name no file, so that every later opening reads the damaged file
    // before offering the key's heads.
    void forgetFileIdentity(const std::string& key, const std::optional<DocumentStamp>& recorded);
    // The keys noted by noteRewriteOnMerge(), read from their file at the first use.
    std::set<std::string>& rewriteOnMergeKeys();
    void saveRewriteOnMergeKeys();
    // Drops the notes of these keys; a note that cannot be dropped from the file is logged.
    void forgetRewriteOnMerge(const std::vector<std::string>& keys);
    // After a merge into these documents: writes the value each noted one had before it (in
    // `localValues`) again, where the merge changed it. Returns the keys written again.
    Task<std::vector<std::string>> rewriteLocalValues(const std::vector<std::shared_ptr<Document>>& changed,
                                  const std::map<std::string, std::optional<JSONValue>>& localValues);
    // documentOf(), throwing StoreKeyError::documentDamaged for a key whose file does not read.
    std::shared_ptr<Document> readableDocumentOf(const std::string& key);
    // Opens from the keys alone, as after a session that settled its writes.
    void openFromIndex(std::vector<std::string> keys);
    // Opens after a session cut short, or on an index without rows: settles objects/ and holds
    // the index to the files. False when something is left for the next opening to settle.
    bool settleObjects(const std::vector<std::string>& markers, bool rowsTrusted);
    // The writes markers in the store's folder.
    std::vector<std::string> writesMarkers() const;
    // Leaves this session's writes marker, once, before its first write changes a file.
    void noteWritesBegin();
    // Notes, in this session's writes marker (flushed) and in memory, that the document's file
    // holds a write that was refused and could not be taken back; logged when it cannot be.
    void noteRefusedFile(const Document& document);
    // The (file name, heads) of the refused files the writes markers note.
    std::vector<std::pair<std::string, std::string>> refusedFilesNoted(const std::vector<std::string>& markers) const;
    bool isRefusedFile(const std::string& name, const std::string& heads) const;
    static std::string headsOf(const Document& document);
    // The heads of the document in the key's file, or nothing when it does not read as one.
    std::optional<std::string> headsOfFileInPlace(const std::string& key) const;
    // The keys of the files no row claims (documents: file name -> claimed), in key order.
    std::vector<std::string> unindexedKeys(const std::unordered_map<std::string, bool>& documents);
    // Notes the keys among the documents that may have no row yet (IndexManager::notePendingKeys).
    void notePendingKeys(const std::vector<std::shared_ptr<Document>>& documents);
    // What reconcileIndex does when the rows cannot be written: log it (the files were read
    // into memory, and the next opening looks again), or throw.
    enum class UnwrittenRows { logged, thrown };
    // Removes the rows of missing files, reads the differing and unindexed files and writes
    // their rows, logging what it rebuilt. False when a file could not be read or the rows not
    // be written: the next opening has to look again.
    bool reconcileIndex(const std::vector<std::string>& missing, const std::vector<std::string>& differing,
                        const std::vector<std::string>& unindexed, UnwrittenRows unwrittenRows = UnwrittenRows::logged);
    // The document read from the key's file, or nothing (logged) when it is missing or damaged;
    // a damaged one is noted in damagedKeys_. Throws when the file cannot be read, so that the
    // caller decides nothing about the key.
    std::shared_ptr<Document> readDocument(const std::string& key);
    // readDocument(), with a read that fails logged and turned into nothing and `settled` false.
    std::shared_ptr<Document> readDocumentIfReadable(const std::string& key, bool& settled);
    // The key's row as read at opening, or null.
    struct IndexedKey;
    IndexedKey* indexedKey(const std::string& key);
    // Loads the key's document when the key is indexed and not read yet.
    void loadIfUnread(const std::string& key);
    // Reads the stamps of every unread key from the index, once.
    void readStamps();
    // Loads the unread keys whose file is missing or is not the file their row was written for.
    void checkUnreadFiles();
    // Corrects the key's row when its stamp differs from the loaded document's.
    void repairRow(const std::string& key, Document& document, const std::optional<DocumentStamp>& recorded);
    DocumentStamp stampOf(const Document& document) const;
    std::shared_ptr<Document> getOrCreateDocument(const std::string& key);
    // The loaded document of the key, loading it first when it is indexed and unread.
    std::shared_ptr<Document> documentOf(const std::string& key);
    std::shared_ptr<Document> loadedDocument(const std::string& key) const;
    std::filesystem::path documentFileURL(const std::string& key) const;
    // Throws StoreKeyError::invalidKey when the key may not get a document of its own.
    void checkKeyMayBeWritten(const std::string& key);
    // Document file name -> the keys (loaded or indexed) that use it; made at its first use.
    std::map<std::string, std::set<std::string>>& fileUsers();
    void noteFileUser(const std::string& key);
    void forgetFileUser(const std::string& key);
    bool fileUsedByAnotherKey(const std::string& key);
    Task<bool> applyRemote(std::string key, crdt::Bytes data, RemoteOperation operation);
    LocalWrite beginLocalWrite(const std::string& key);
    // Notes the changes the write's document step made.
    static void noteOwnChanges(LocalWrite& write);
    // Puts the key back in memory as it was before the write: the document loses the write's
    // changes (and only those), and a document the write made and nothing else wrote to is
    // forgotten. The key's file and row are the group's to put back (persistGroup).
    Task<void> undoLocalWrite(LocalWrite write);
    Task<void> checkMetadataChange(std::string key);
    // What went wrong in a group's flush: the failure of each document's file or row (none when
    // it is durable and indexed) and of each deleted key's removal.
    struct GroupFailures {
        std::map<std::string, std::exception_ptr> documents;
        std::map<std::string, std::exception_ptr> deletions;
        // The index was made again from the files during the flush, when they held the group's
        // new files: the rows of its failed keys answer for files since put back.
        bool indexRemade = false;
    };
    // Writes the documents' files as one group and their rows in one transaction. The rows of
    // `deletedKeys` (whose files are already gone) are deleted in it too, unless the key's
    // document is among `documents` and its file was written: its row is then written instead.
    // A document whose row is not written gets its previous file back.
    Task<GroupFailures> persistGroup(std::vector<std::shared_ptr<Document>> documents,
                                     std::vector<std::string> deletedKeys = {});

    // After a failed group whose index was made again meanwhile (GroupFailures::indexRemade),
    // once its files and documents are put back: the rows of these keys as get answers them,
    // from the loaded documents (none without one). Where that write fails, the index is dropped.
    void matchRowsToDocuments(const std::vector<std::string>& keys);
    // Closes and removes the index, so that its next use makes it again, whole, from the files.
    void dropIndex();

    // Puts back what the group's files of these entries replaced, logging what it cannot.
    void takeBackFiles(FileGroupWrite& written, const std::vector<std::shared_ptr<Document>>& documents,
                       const std::vector<std::size_t>& entries);

    struct PendingWrite;
    struct WriteGroup;
    // Applies the write in memory; throws, with nothing changed, what set() refuses before
    // writing (a value that is not JSON, a key that may not be written).
    Task<std::shared_ptr<PendingWrite>> beginSet(std::string key, JSONValue value);
    // Forgets the key's document and moves its file to its set-aside name; its index row goes
    // with the group. Throws, with nothing changed, when the file cannot be moved.
    std::shared_ptr<PendingWrite> beginDelete(std::string key);
    std::shared_ptr<PendingWrite> joinOpenGroup(LocalWrite write, bool isDeletion);
    // Waits until the write's group is durable, then throws the write's own failure, if any (the
    // write is undone then).
    Task<void> finishWrite(std::shared_ptr<PendingWrite> write);
    Task<void> flushGroup(std::shared_ptr<WriteGroup> group);
    // The bookkeeping of a deletion once its group's flush is over: its set-aside file is
    // removed, or put back (and the key's document read again) when the deletion failed.
    void settleDeletion(const LocalWrite& deletion, bool succeeded);
    // The group holding a local write of the key that is not durable yet, or null.
    std::shared_ptr<WriteGroup> groupWriting(const std::string& key) const;
    // Returns once no local write of the key (of any key, for settleAll()) waits for its flush.
    Task<void> settle(std::string key);
    Task<void> settleAll();
    static Task<void> untilFlushed(std::shared_ptr<WriteGroup> group);

    StoreMetadata metadata_;
    std::filesystem::path directory_;
    // Replaced by a fresh one when the database turns out damaged.
    std::unique_ptr<IndexManager> indexManager_;
    std::map<std::string, std::shared_ptr<Document>> documents_;
    struct IndexedKey {
        enum class State { unread, read, deleted };
        std::string key;
        std::optional<DocumentStamp> stamp;  // of an unread key
        State state = State::unread;
    };
    // Every row at opening, in key order (a sorted vector opens faster than a tree).
    std::vector<IndexedKey> indexedKeys_;
    std::size_t unreadCount_ = 0;
    bool unreadFilesChecked_ = false;
    bool stampsRead_ = false;
    std::vector<std::string> repairedKeys_;
    // Keys whose document file exists and does not read; it stays until a write sets it aside.
    std::set<std::string> damagedKeys_;
    // Of the last write of the document files (nextGeneration()).
    std::int64_t generation_ = 0;
    // Whether the file system keeps each document file's key record; while it does, no write
    // notes its keys in the index first (notePendingKeys). Once refused, for the session.
    bool keyRecordsKept_ = true;
    std::optional<std::filesystem::path> writesMarker_;
    // Set when a write failed: what it left is settled by the next opening.
    bool keepWritesMarker_ = false;
    // Document file name -> the heads of the refused write it still holds (noteRefusedFile).
    std::map<std::string, std::string> refusedFiles_;
    // How many times the index was made from the files in this session (makeIndexFromFiles).
    std::uint64_t indexesMade_ = 0;
    MetadataCallback onMetadataChange_;
    DamageCallback onDamageFound_;
    std::optional<std::set<std::string>> rewriteOnMerge_;
    std::optional<std::map<std::string, std::set<std::string>>> fileUsers_;
    // The group local writes join; none until the next write, once it started flushing.
    std::shared_ptr<WriteGroup> openGroup_;
    // The group being flushed, while its flush runs.
    std::shared_ptr<WriteGroup> flushingGroup_;
};

template <class Operation>
auto Store::onIndex(Operation operation) -> decltype(operation(std::declval<IndexManager&>())) {
    try {
        return operation(indexManager());
    } catch (const SQLite::Exception& failure) {
        if (!isIndexDamage(failure)) throw;
        replaceDamagedIndex(failure);
    }
    return operation(indexManager());
}

}  // namespace folivar
