#pragma once

#include "core/index/IndexedValue.h"
#include "core/json/JSONValue.h"
#include "core/storage/StoreMetadata.h"
#include "crdt/Document.h"
#include "crdt/sync/SyncState.h"
#include "platform/Executor.h"
#include "platform/ExtendedAttribute.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace folivar {

// The value of one store key as a CRDT document with its full change history. The document's
// root map holds exactly one key, "value", whose content is the key's JSON value; every write
// replaces that value with freshly created objects (nothing is patched member by member).
//
// An actor on the core executor: its operations never wait on anything, so each runs to its
// end without interleaving. Callers (the store, and the sync engine through it) await them.
//
// State:
//   isDirty     false at creation and after each successful save(); true after setValue() and
//               revertTo(). Only saveIfNeeded() reads it.
//   syncState   absent at creation; created by the first generateSyncMessage() or
//               receiveSyncMessage(); replaced by initSyncState(); never saved.
//
// save() replaces the file in one step (AtomicFile): a reader sees the old or the new file.
// Every file it writes carries the key (keyAttribute()), as the file's name cannot tell a "/"
// or ":" of the key from a "_".
// "Changed" (receive, merge, apply) means the set of heads differs from before.
class Document {
public:
    // The tag of its log lines.
    static constexpr const char* kTag = "Document";

    struct HistoryEntry {
        std::string hash;  // lowercase hexadecimal
        Timestamp timestamp;
        std::optional<std::string> message;
    };

    // A new empty document; the file is not touched.
    Document(std::string key, std::filesystem::path fileURL);
    // Loads the serialized document; throws crdt::CrdtError when the bytes are not one.
    Document(std::string key, std::filesystem::path fileURL, crdt::ByteView data);

    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // The extended attribute of a document file that holds its key.
    static constexpr const char* keyAttributeName = "user.folivar.key";

    const std::string& key() const { return key_; }
    ExtendedAttribute keyAttribute() const { return {keyAttributeName, key_}; }
    const std::filesystem::path& fileURL() const { return fileURL_; }
    const crdt::Document& doc() const { return doc_; }
    bool isDirty() const { return isDirty_; }
    const std::optional<crdt::SyncState>& syncState() const { return syncState_; }

    // The value under "value", or nothing when it is missing or cannot be read.
    Task<std::optional<JSONValue>> getValue();
    // getValue() for the store's own steps that cannot wait (it never waits anyway).
    std::optional<JSONValue> value() const;
    // value() as an index row holds it, written straight from the document: a large value is
    // not held a second time as a JSONValue on its way to the index. Throws JSONEncodingError
    // as value()->encode() would.
    std::optional<IndexedValue> indexedValue() const;
    // Writes the value as one change. A library failure is passed on (what was written before
    // it stays) and leaves isDirty as it was.
    Task<void> setValue(JSONValue value);

    // Serializes the whole document and replaces the file. On failure the document keeps its
    // content and isDirty its value.
    Task<void> save();
    Task<void> saveIfNeeded();
    // Clears isDirty after the caller wrote the document's current bytes to its file itself
    // (one file of a group written together).
    void markSaved() { isDirty_ = false; }
    Task<crdt::Bytes> getData();

    // The current heads as lowercase hexadecimal, in no particular order.
    Task<std::vector<std::string>> getHeads();

    Task<void> initSyncState();
    // The next sync message for the peer, or nothing when there is nothing to send.
    Task<std::optional<crdt::Bytes>> generateSyncMessage();
    Task<bool> receiveSyncMessage(crdt::Bytes message);
    // Merges a whole serialized remote document.
    Task<bool> merge(crdt::Bytes data);
    Task<bool> applyEncodedChanges(crdt::Bytes changes);

    // One entry per change, a change after those it depends on.
    Task<std::vector<HistoryEntry>> getHistory();
    // The value as of the change whose lowercase hash is exactly `hash`, or nothing.
    Task<std::optional<JSONValue>> getValueAt(std::string hash);
    // Writes the value of that change again as a new change (not saved). Throws
    // DocumentError::changeNotFound when there is no such change or no value then.
    Task<void> revertTo(std::string hash);

    // Drops these changes and every change built on them: what a local write that could not be
    // stored added. Changes that arrived meanwhile from elsewhere stay. The document is rebuilt
    // from its other changes under a fresh actor id, so a dropped change's sequence number is
    // never given to another change; changes still waiting for their dependencies go too (the
    // relay sends them again). Sets isDirty, as the file may no longer match. Nothing happens
    // when the document has none of them.
    Task<void> discardChanges(std::vector<crdt::ChangeHash> changes);

private:
    std::optional<JSONValue> valueAt(const std::string& hash) const;
    void writeValue(JSONValue value);

    crdt::Document doc_;
    std::filesystem::path fileURL_;
    bool isDirty_ = false;
    std::string key_;
    std::optional<crdt::SyncState> syncState_;
};

}  // namespace folivar
