#include "core/storage/Store.h"

#include "core/storage/KeyVersionsOnDisk.h"

#include "platform/AtomicFile.h"
#include "platform/FileGroupWrite.h"
#include "platform/Log.h"
#include "platform/OwnerOnly.h"

#include <SQLiteCpp/Exception.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <exception>
#include <functional>
#include <system_error>

#include <unistd.h>

namespace folivar {

namespace fs = std::filesystem;

namespace {

// Creates <directory>/objects/ before the index is opened in the same folder.
const fs::path& withObjectsFolder(const fs::path& directory) {
    OwnerOnly::createFolder(directory / "objects");
    return directory;
}

// The longest file name, in bytes, that the file system of `folder` accepts.
std::size_t longestFileName(const fs::path& folder) {
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

// The remote message's change to the document in memory; true when its heads moved.
Task<bool> applyInMemory(Document& document, crdt::Bytes data, Store::RemoteOperation operation) {
    switch (operation) {
        case Store::RemoteOperation::receiveSyncMessage: co_return co_await document.receiveSyncMessage(std::move(data));
        case Store::RemoteOperation::merge: co_return co_await document.merge(std::move(data));
        case Store::RemoteOperation::applyEncodedChanges: co_return co_await document.applyEncodedChanges(std::move(data));
    }
    co_return false;
}

}  // namespace

Store::Store(StoreMetadata metadata, fs::path directory)
    : metadata_(std::move(metadata)),
      directory_(std::move(directory)),
      indexManager_(std::make_unique<IndexManager>(usableIndexFile(withObjectsFolder(directory_)))) {
    try {
        loadExistingDocuments();
    } catch (const SQLite::Exception& failure) {
        if (!isIndexDamage(failure)) throw;
        // Opened anew on a fresh index, which the files fill.
        setAsideIndex(directory_, failure.what());
        indexManager_ = std::make_unique<IndexManager>(directory_ / "index.sqlite");
        documents_.clear();
        indexedKeys_.clear();
        damagedKeys_.clear();
        repairedKeys_.clear();
        unreadCount_ = 0;
        loadExistingDocuments();
    }
}

std::string Store::fileSafeKey(const std::string& key) {
    std::string safe = key;
    std::replace(safe.begin(), safe.end(), '/', '_');
    std::replace(safe.begin(), safe.end(), ':', '_');
    return safe;
}

std::string Store::documentFileName(const std::string& key) { return fileSafeKey(key) + ".automerge"; }

fs::path Store::documentFileURL(const std::string& key) const { return directory_ / "objects" / documentFileName(key); }

std::map<std::string, std::set<std::string>>& Store::fileUsers() {
    if (!fileUsers_) {
        // Until now the users were exactly the keys indexed at opening and not deleted since,
        // and those with a document: every write notes its key, and only deletions and undone
        // first writes forget one.
        fileUsers_.emplace();
        for (const auto& indexed : indexedKeys_) {
            if (indexed.state != IndexedKey::State::deleted) (*fileUsers_)[documentFileName(indexed.key)].insert(indexed.key);
        }
        for (const auto& [key, document] : documents_) (*fileUsers_)[documentFileName(key)].insert(key);
    }
    return *fileUsers_;
}

void Store::noteFileUser(const std::string& key) {
    if (fileUsers_) (*fileUsers_)[documentFileName(key)].insert(key);
}

void Store::forgetFileUser(const std::string& key) {
    if (!fileUsers_) return;
    auto users = fileUsers_->find(documentFileName(key));
    if (users == fileUsers_->end()) return;
    users->second.erase(key);
    if (users->second.empty()) fileUsers_->erase(users);
}

bool Store::fileUsedByAnotherKey(const std::string& key) {
    auto users = fileUsers().find(documentFileName(key));
    if (users == fileUsers().end()) return false;
    return std::any_of(users->second.begin(), users->second.end(), [&](const auto& user) { return user != key; });
}

void Store::checkKeyMayBeWritten(const std::string& key) {
    if (documents_.contains(key)) return;
    if (hasNul(key)) {
        // The NUL would cut the file name short, so the key would name some other file.
        throw StoreKeyError::invalidKey("a key must not contain the NUL character");
    }
    // Refused here rather than by the first save, whose error names the user's data folder
    // and which would leave in memory a document that can never be written.
    if (const auto limit = longestFileName(directory_ / "objects"); documentFileName(key).size() > limit) {
        throw StoreKeyError::invalidKey("the key is too long: its document file name would exceed " +
                                        std::to_string(limit) + " bytes");
    }
    auto users = fileUsers().find(documentFileName(key));
    if (users == fileUsers().end()) return;
    for (const auto& user : users->second) {
        if (user != key) {
            throw StoreKeyError::invalidKey("the key " + key + " would use the document file of the existing key " + user);
        }
    }
}

std::shared_ptr<Document> Store::loadedDocument(const std::string& key) const {
    auto found = documents_.find(key);
    return found == documents_.end() ? nullptr : found->second;
}

std::shared_ptr<Document> Store::documentOf(const std::string& key) {
    loadIfUnread(key);
    if (auto document = loadedDocument(key)) return document;
    const auto* indexed = indexedKey(key);
    if (!indexed || indexed->state == IndexedKey::State::deleted) adoptUnclaimedFile(key);
    return loadedDocument(key);
}

std::shared_ptr<Document> Store::readableDocumentOf(const std::string& key) {
    auto document = documentOf(key);
    if (!document && damagedKeys_.contains(key)) throw StoreKeyError::documentDamaged(key);
    return document;
}

bool Store::hasDocument(const std::string& key) { return documentOf(key) != nullptr; }

std::shared_ptr<Document> Store::getOrCreateDocument(const std::string& key) {
    // Lookup and insertion in one step, so one key never gets two documents.
    if (auto document = documentOf(key)) return document;
    checkKeyMayBeWritten(key);
    // The damaged file is kept, not replaced: the key starts a new document.
    if (damagedKeys_.contains(key)) setAsideDamagedFile(key);
    auto document = std::make_shared<Document>(key, documentFileURL(key));
    documents_.emplace(key, document);
    noteFileUser(key);
    return document;
}

Task<void> Store::writeMetaDocument() {
    JSONArray tags;
    for (const auto& tag : metadata_.tags) tags.emplace_back(tag);  // std::set: ascending
    JSONObject meta;
    meta.emplace("name", metadata_.name);
    meta.emplace("tags", std::move(tags));
    co_await set(std::string(metaKey), JSONValue(std::move(meta)));
}

Task<std::optional<JSONValue>> Store::get(std::string key) {
    co_await settle(key);
    auto document = readableDocumentOf(key);
    if (!document) {
        const auto safe = fileSafeKey(key);
        if (safe != key) {
            co_await settle(safe);
            document = readableDocumentOf(safe);
        }
    }
    if (!document) co_return std::nullopt;
    co_return co_await document->getValue();
}

// A local write applied in memory, waiting for its group's flush.
struct Store::PendingWrite {
    LocalWrite write;
    bool isDeletion = false;
    // Expired once the group has been flushed and its waiting writers have resumed.
    std::weak_ptr<WriteGroup> group;
    std::exception_ptr failure;
};

struct Store::WriteGroup {
    std::vector<std::shared_ptr<PendingWrite>> writes;
    std::set<std::string> keys;
    bool hasLeader = false;
    bool done = false;
    // Made by the first writer that waits for the leader; cancelled when the group is durable.
    std::optional<asio::steady_timer> finished;
};

Task<void> Store::set(std::string key, JSONValue value) {
    auto pending = co_await beginSet(std::move(key), std::move(value));
    co_await finishWrite(std::move(pending));
}

Task<std::shared_ptr<Store::PendingWrite>> Store::beginSet(std::string key, JSONValue value) {
    // A value the index cannot hold (a non-finite number) is refused before the document or
    // its file change, so the key keeps its previous value everywhere.
    value.checkEncodable();
    LocalWrite write = beginLocalWrite(key);
    std::exception_ptr failure;
    try {
        co_await write.document->setValue(std::move(value));
    } catch (...) {
        failure = std::current_exception();
    }
    noteOwnChanges(write);
    if (failure) {
        co_await undoLocalWrite(std::move(write));
        std::rethrow_exception(failure);
    }
    co_return joinOpenGroup(std::move(write), false);
}

std::shared_ptr<Store::PendingWrite> Store::joinOpenGroup(LocalWrite write, bool isDeletion) {
    if (!openGroup_) openGroup_ = std::make_shared<WriteGroup>();
    auto pending = std::make_shared<PendingWrite>();
    pending->write = std::move(write);
    pending->isDeletion = isDeletion;
    pending->group = openGroup_;
    openGroup_->keys.insert(pending->write.key);
    openGroup_->writes.push_back(pending);
    return pending;
}

Task<void> Store::finishWrite(std::shared_ptr<PendingWrite> write) {
    auto group = write->group.lock();
    if (group && !group->done) {
        auto executor = co_await asio::this_coro::executor;
        if (!group->hasLeader) {
            group->hasLeader = true;
            // The writes already queued on the executor run up to here meanwhile and join.
            co_await asio::post(executor, asio::use_awaitable);
            co_await flushGroup(group);
        } else {
            co_await untilFlushed(group);
        }
    }
    if (write->failure) std::rethrow_exception(write->failure);
}

Task<void> Store::untilFlushed(std::shared_ptr<WriteGroup> group) {
    if (group->done) co_return;
    auto executor = co_await asio::this_coro::executor;
    if (!group->finished) group->finished.emplace(executor, asio::steady_timer::time_point::max());
    boost::system::error_code cancelled;
    auto untilCancelled = asio::redirect_error(asio::use_awaitable, cancelled);
    co_await group->finished->async_wait(untilCancelled);
}

std::shared_ptr<Store::WriteGroup> Store::groupWriting(const std::string& key) const {
    for (const auto* group : {&flushingGroup_, &openGroup_}) {
        if (*group && (*group)->keys.contains(key)) return *group;
    }
    return nullptr;
}

Task<void> Store::settle(std::string key) {
    // A write that came meanwhile to a later group is waited for too: it is in memory already.
    while (auto group = groupWriting(key)) co_await untilFlushed(std::move(group));
}

Task<void> Store::settleAll() {
    while (auto group = flushingGroup_ ? flushingGroup_ : openGroup_) co_await untilFlushed(std::move(group));
}

Task<void> Store::flushGroup(std::shared_ptr<WriteGroup> group) {
    if (openGroup_ == group) openGroup_.reset();
    flushingGroup_ = group;
    // Each key as it stands now: one set after another is one file, a set then a delete none,
    // a delete then a set a new document.
    std::vector<std::shared_ptr<Document>> documents;
    std::vector<std::string> deletedKeys;
    std::set<std::string> seen;
    for (const auto& pending : group->writes) {
        const auto& key = pending->write.key;
        if (pending->isDeletion && std::find(deletedKeys.begin(), deletedKeys.end(), key) == deletedKeys.end()) {
            deletedKeys.push_back(key);
        }
        if (!seen.insert(key).second) continue;
        if (auto document = loadedDocument(key)) documents.push_back(std::move(document));
    }
    const auto failures = co_await persistGroup(documents, deletedKeys);

    for (const auto& pending : group->writes) {
        const auto& key = pending->write.key;
        // A set whose document a later deletion in the group dropped shares that deletion's fate.
        const bool written = !pending->isDeletion && loadedDocument(key) == pending->write.document;
        const auto& outcomes = written ? failures.documents : failures.deletions;
        if (auto failed = outcomes.find(key); failed != outcomes.end()) pending->failure = failed->second;
    }
    // Newest first, so each undo finds its document as its own write left it.
    for (auto pending = group->writes.rbegin(); pending != group->writes.rend(); ++pending) {
        if ((*pending)->failure && !(*pending)->isDeletion) co_await undoLocalWrite((*pending)->write);
    }
    for (const auto& pending : group->writes) {
        if (pending->isDeletion) settleDeletion(pending->write, !pending->failure);
    }
    if (failures.indexRemade) {
        std::vector<std::string> failedKeys;
        for (const auto& pending : group->writes) {
            if (pending->failure) failedKeys.push_back(pending->write.key);
        }
        matchRowsToDocuments(failedKeys);
    }
    group->done = true;
    if (flushingGroup_ == group) flushingGroup_.reset();
    if (group->finished) group->finished->cancel();
}

Store::LocalWrite Store::beginLocalWrite(const std::string& key) {
    LocalWrite write;
    write.key = key;
    const auto users = fileUsers().find(documentFileName(key));
    write.keyHadFile = users != fileUsers().end() && users->second.contains(key);
    loadIfUnread(key);
    // The write starts the key anew in place of its damaged file; its history is the peers'.
    if (damagedKeys_.contains(key) && !documents_.contains(key)) noteRewriteOnMerge(key);
    write.documentCreated = !documents_.contains(key);
    write.document = getOrCreateDocument(key);
    write.heads = write.document->doc().heads();
    return write;
}

void Store::noteOwnChanges(LocalWrite& write) { write.changes = write.document->doc().changeHashesSince(write.heads); }

Task<void> Store::undoLocalWrite(LocalWrite write) {
    co_await write.document->discardChanges(write.changes);
    // A deletion of the key that ran meanwhile has removed the file and the document already.
    if (loadedDocument(write.key) != write.document) co_return;
    if (write.documentCreated && write.document->doc().changeCount() == 0) {
        documents_.erase(write.key);
        if (!write.keyHadFile) forgetFileUser(write.key);
    }
}

Task<void> Store::delete_(std::string key) {
    co_await finishWrite(beginDelete(std::move(key)));
}

std::shared_ptr<Store::PendingWrite> Store::beginDelete(std::string key) {
    LocalWrite write;
    // The file is not removed before the group's transaction has removed the row: a kill in
    // between would leave a row without its file, and a removed file's inode may come straight
    // back to a new file of the same name that the row would then take for its own. Until the
    // group settles the file waits under its set-aside name, which opening also settles.
    if (!hasNul(key) && !fileUsedByAnotherKey(key)) {
        noteWritesBegin();
        // Its damaged file is kept all the same.
        if (damagedKeys_.contains(key)) setAsideDamagedFile(key);
        const auto file = documentFileURL(key);
        const auto setAside = directory_ / "objects" / setAsideFileName(documentFileName(key));
        if (::rename(file.c_str(), setAside.c_str()) == 0) {
            write.fileSetAside = true;
        } else if (errno != ENOENT) {
            throw fs::filesystem_error("cannot delete document file", file, std::error_code(errno, std::generic_category()));
        }
    }
    // A set or remote application of the same key that is still at its document step when the
    // delete runs finishes afterwards: its save puts the file back and its upsert the index
    // row, while the key has no loaded document (the next opening loads it again).
    documents_.erase(key);
    if (auto* indexed = indexedKey(key); indexed && indexed->state == IndexedKey::State::unread) {
        // Its file has gone; it is not read any more.
        indexed->state = IndexedKey::State::read;
        --unreadCount_;
    }
    forgetFileUser(key);
    write.key = std::move(key);
    return joinOpenGroup(std::move(write), true);
}

void Store::settleDeletion(const LocalWrite& deletion, bool succeeded) {
    const auto& key = deletion.key;
    const auto setAside = directory_ / "objects" / setAsideFileName(documentFileName(key));
    if (!succeeded) {
        // The row stays, and with it the key's claim on its file name and its file.
        noteFileUser(key);
        if (deletion.fileSetAside && ::rename(setAside.c_str(), documentFileURL(key).c_str()) == 0 &&
            !documents_.contains(key)) {
            bool readable = true;
            if (auto document = readDocumentIfReadable(key, readable)) documents_.emplace(key, std::move(document));
            // Its row is there: left unread, the key loads at its next use.
            if (auto* indexed = indexedKey(key); !readable && indexed && indexed->state == IndexedKey::State::read) {
                indexed->state = IndexedKey::State::unread;
                ++unreadCount_;
            }
        }
        return;
    }
    // A failed removal leaves the file to the next opening, which removes it: the row is gone,
    // and the writes marker stays so that opening looks.
    if (deletion.fileSetAside && ::unlink(setAside.c_str()) != 0) keepWritesMarker_ = true;
    if (auto* indexed = indexedKey(key)) indexed->state = IndexedKey::State::deleted;
    if (rewriteOnMergeKeys().contains(key)) forgetRewriteOnMerge({key});
    // A set later in the group may have given the key a document again, which keeps the claim.
    if (!loadedDocument(key)) forgetFileUser(key);
    log(kTag, "Deleted key: " + key);
}

Task<std::vector<Store::KeyValue>> Store::scan(ScanQuery query) {
    // Internal keys and rows that do not read as a JSON object or array are left out there,
    // without a message.
    auto rows = onIndex([&](IndexManager& index) { return index.scanValues(query.prefix, query.filter); });
    // A key whose file turned out damaged is not offered with a value get refuses.
    if (!damagedKeys_.empty()) std::erase_if(rows, [&](const KeyValue& row) { return damagedKeys_.contains(row.first); });
    co_return rows;
}

std::int64_t Store::countItems() {
    auto count = onIndex([](IndexManager& index) { return index.countItems(); });
    for (const auto& key : damagedKeys_) {
        if (!key.starts_with('_') && indexManager().get(key)) --count;
    }
    return count;
}

Task<std::vector<Document::HistoryEntry>> Store::getHistory(std::string key) {
    co_await settle(key);
    auto document = readableDocumentOf(key);
    if (!document) co_return std::vector<Document::HistoryEntry>{};
    co_return co_await document->getHistory();
}

Task<std::optional<JSONValue>> Store::getValueAt(std::string key, std::string hash) {
    co_await settle(key);
    auto document = readableDocumentOf(key);
    if (!document) co_return std::nullopt;
    co_return co_await document->getValueAt(std::move(hash));
}

Task<void> Store::revertTo(std::string key, std::string hash) {
    if (!readableDocumentOf(key)) throw StoreKeyError::documentNotFound(key);
    LocalWrite write = beginLocalWrite(key);
    std::exception_ptr failure;
    try {
        co_await write.document->revertTo(std::move(hash));
    } catch (...) {
        failure = std::current_exception();
    }
    noteOwnChanges(write);
    if (failure) {
        co_await undoLocalWrite(std::move(write));
        std::rethrow_exception(failure);
    }
    co_await finishWrite(joinOpenGroup(std::move(write), false));
}

Task<std::map<std::string, std::vector<std::string>>> Store::getHeadsMap() {
    co_await settleAll();
    checkUnreadFiles();
    std::map<std::string, std::vector<std::string>> heads;
    for (const auto& indexed : indexedKeys_) {
        if (indexed.state == IndexedKey::State::unread && indexed.stamp) {
            heads.emplace_hint(heads.end(), indexed.key, indexed.stamp->headList());
        }
    }
    // A copy: documents may come and go while this waits on each document.
    const auto documents = documents_;
    for (const auto& [key, document] : documents) heads[key] = co_await document->getHeads();
    co_return heads;
}

Task<std::optional<crdt::Bytes>> Store::generateSyncMessage(std::string key) {
    co_await settle(key);
    auto document = readableDocumentOf(key);
    if (!document) co_return std::nullopt;
    co_return co_await document->generateSyncMessage();
}

Task<void> Store::initSyncState(std::string key) {
    if (auto document = documentOf(key)) co_await document->initSyncState();
}

Task<bool> Store::receiveSyncMessage(std::string key, crdt::Bytes data) {
    return applyRemote(std::move(key), std::move(data), RemoteOperation::receiveSyncMessage);
}

Task<bool> Store::applyRemoteDocument(std::string key, crdt::Bytes data) {
    return applyRemote(std::move(key), std::move(data), RemoteOperation::merge);
}

Task<bool> Store::applyEncodedChanges(std::string key, crdt::Bytes data) {
    return applyRemote(std::move(key), std::move(data), RemoteOperation::applyEncodedChanges);
}

Task<bool> Store::applyRemote(std::string key, crdt::Bytes data, RemoteOperation operation) {
    // A group of one, so that a single message is written exactly as a frame's are.
    std::vector<RemoteMessage> messages;
    messages.push_back(RemoteMessage{std::move(key), std::move(data), operation});
    const std::vector<RemoteOutcome> outcomes = co_await applyRemoteMessages(std::move(messages));
    if (outcomes.front().failure) std::rethrow_exception(outcomes.front().failure);
    co_return outcomes.front().changed;
}

Task<std::vector<Store::RemoteOutcome>> Store::applyRemoteMessages(std::vector<RemoteMessage> messages) {
    // From here on nothing suspends until the changes are durable, so no local write of these
    // keys comes in between.
    for (bool waited = true; waited;) {
        waited = false;
        for (const auto& message : messages) {
            if (auto group = groupWriting(message.key)) {
                co_await untilFlushed(std::move(group));
                waited = true;
            }
        }
    }
    std::vector<RemoteOutcome> outcomes(messages.size());
    std::vector<std::shared_ptr<Document>> changed;
    // The values here, before the merge, of the keys noted to keep theirs.
    std::map<std::string, std::optional<JSONValue>> localValues;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        try {
            auto document = getOrCreateDocument(messages[i].key);
            if (rewriteOnMergeKeys().contains(messages[i].key)) localValues.try_emplace(messages[i].key, document->value());
            outcomes[i].changed = co_await applyInMemory(*document, std::move(messages[i].data), messages[i].operation);
            if (outcomes[i].changed && std::find(changed.begin(), changed.end(), document) == changed.end()) {
                changed.push_back(document);
            }
        } catch (...) {
            outcomes[i].failure = std::current_exception();
        }
    }
    if (changed.empty()) co_return outcomes;
    std::vector<std::string> rewritten;
    if (!localValues.empty()) rewritten = co_await rewriteLocalValues(changed, localValues);

    const auto outcome = co_await persistGroup(changed);
    const auto& failures = outcome.documents;
    // Written again once only: two devices that each keep their value would otherwise take
    // turns for ever.
    std::erase_if(rewritten, [&](const std::string& key) {
        const auto failed = failures.find(key);
        return failed != failures.end() && failed->second;
    });
    if (!rewritten.empty()) forgetRewriteOnMerge(rewritten);
    std::vector<std::string> failedKeys;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (!outcomes[i].changed) continue;
        if (auto failed = failures.find(messages[i].key); failed != failures.end() && failed->second) {
            outcomes[i].failure = failed->second;
            failedKeys.push_back(messages[i].key);
        }
    }
    if (outcome.indexRemade) matchRowsToDocuments(failedKeys);
    for (const auto& document : changed) {
        if (auto failed = failures.find(document->key()); failed == failures.end() || !failed->second) {
            co_await checkMetadataChange(document->key());
        }
    }
    co_return outcomes;
}

Task<Store::GroupFailures> Store::persistGroup(std::vector<std::shared_ptr<Document>> documents,
                                              std::vector<std::string> deletedKeys) {
    GroupFailures failures;
    std::vector<crdt::Bytes> files;
    files.reserve(documents.size());
    std::vector<AtomicFile::GroupEntry> entries;
    for (const auto& document : documents) files.push_back(document->doc().save());
    for (std::size_t i = 0; i < documents.size(); ++i) {
        entries.push_back({documents[i]->fileURL(), files[i], documents[i]->keyAttribute()});
    }
    const std::int64_t generation = nextGeneration();
    if (!keyRecordsKept_) notePendingKeys(documents);
    // The session's first write leaves its marker while the new files are flushed.
    const std::function<void()> noteWritesFirst = [this] { noteWritesBegin(); };
    FileGroupWrite written = AtomicFile::writeGroup(entries, writesMarker_ ? nullptr : noteWritesFirst);
    // Later groups note their keys first. This group's went unnoted: after a kill before its
    // rows, a file whose name could stand for several keys stays unindexed, and kept.
    if (written.attributeRefused()) keyRecordsKept_ = false;

    std::vector<std::pair<std::string, IndexedValue>> rows;
    std::vector<DocumentStamp> stamps;
    std::vector<std::size_t> placed;
    std::vector<std::size_t> unindexed;
    std::set<std::string> indexed;
    for (std::size_t i = 0; i < documents.size(); ++i) {
        const std::string& key = documents[i]->key();
        failures.documents[key] = written.failures()[i];
        if (written.failures()[i]) continue;
        placed.push_back(i);
        try {
            std::optional<IndexedValue> value = documents[i]->indexedValue();
            if (value) {
                rows.emplace_back(key, std::move(*value));
                stamps.push_back(stampOf(*documents[i]));
                indexed.insert(key);
            }
        } catch (...) {
            failures.documents[key] = std::current_exception();
            unindexed.push_back(i);
        }
    }
    // A key written anew after its deletion keeps a row: the upsert replaces the old one.
    std::erase_if(deletedKeys, [&](const std::string& key) { return indexed.contains(key); });
    // The removed files' folder entries are flushed with the written files' folder; without
    // those, here.
    if (!deletedKeys.empty() && placed.empty()) {
        try {
            AtomicFile::syncFolder(directory_ / "objects");
        } catch (...) {
            for (const auto& key : deletedKeys) failures.deletions[key] = std::current_exception();
            deletedKeys.clear();
        }
    }
    const auto indexesBefore = indexesMade_;
    try {
        onIndex([&](IndexManager& index) { index.writeAll(rows, stamps, deletedKeys, generation); });
    } catch (...) {
        for (const auto& row : rows) failures.documents[row.first] = std::current_exception();
        for (const auto& key : deletedKeys) failures.deletions[key] = std::current_exception();
        // A deletion whose key was written anew stands or falls with that row.
        for (const auto& key : indexed) failures.deletions.emplace(key, std::current_exception());
        takeBackFiles(written, documents, placed);
        keepWritesMarker_ = true;
        failures.indexRemade = indexesMade_ != indexesBefore;
        co_return failures;
    }
    failures.indexRemade = indexesMade_ != indexesBefore;
    takeBackFiles(written, documents, unindexed);
    written.keep();
    for (std::size_t i : placed) {
        if (!failures.documents[documents[i]->key()]) documents[i]->markSaved();
    }
    for (const auto& row : rows) noteFileUser(row.first);
    for (const auto* outcomes : {&failures.documents, &failures.deletions}) {
        for (const auto& [key, failure] : *outcomes) keepWritesMarker_ = keepWritesMarker_ || failure;
    }
    co_return failures;
}

void Store::matchRowsToDocuments(const std::vector<std::string>& keys) {
    // Without an index, its next use makes it from the files as they are now.
    if (keys.empty() || !indexManager_) return;
    std::vector<std::pair<std::string, IndexedValue>> rows;
    std::vector<DocumentStamp> stamps;
    std::vector<std::string> deletedKeys;
    try {
        for (const auto& key : keys) {
            // A key not read yet keeps its row; its first read checks the row against its file.
            if (const auto* indexed = indexedKey(key); indexed && indexed->state == IndexedKey::State::unread) continue;
            const auto document = loadedDocument(key);
            auto value = document ? document->indexedValue() : std::nullopt;
            if (!value) {
                deletedKeys.push_back(key);
                continue;
            }
            rows.emplace_back(key, std::move(*value));
            // The stamp names the file in place only when that holds the document as it is: a
            // file that could not be put back is left for the next opening to replace.
            DocumentStamp stamp = stampOf(*document);
            if (headsOfFileInPlace(key) != stamp.heads) stamp = DocumentStamp{stamp.heads, 0, 0, 0};
            stamps.push_back(std::move(stamp));
        }
        indexManager_->writeAll(rows, stamps, deletedKeys);
    } catch (const std::exception& failure) {
        log(kTag, std::string("Error correcting the index rows of a failed write: ") + failure.what());
        dropIndex();
    }
}

std::optional<std::string> Store::headsOfFileInPlace(const std::string& key) const {
    try {
        const auto file = documentFileURL(key);
        return headsOf(Document(key, file, KeyVersionsOnDisk::readFile(file)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void Store::dropIndex() {
    indexManager_.reset();
    std::error_code ignored;
    for (const char* name : {"index.sqlite", "index.sqlite-wal", "index.sqlite-shm"}) fs::remove(directory_ / name, ignored);
    keepWritesMarker_ = true;
}

void Store::takeBackFiles(FileGroupWrite& written, const std::vector<std::shared_ptr<Document>>& documents,
                          const std::vector<std::size_t>& entries) {
    if (entries.empty()) return;
    const auto notPutBack = written.takeBack(entries);
    if (notPutBack.empty()) return;
    // The refused content is still in these files, and the kept previous ones beside them: the
    // next opening puts those back. A new key's file has nothing kept beside it, so the
    // opening needs the note to tell it from a write that landed unanswered.
    keepWritesMarker_ = true;
    for (std::size_t i : notPutBack) {
        log(kTag, "Error putting back the previous file of " + documents[i]->key());
        noteRefusedFile(*documents[i]);
    }
}

Task<void> Store::checkMetadataChange(std::string key) {
    if (key != metaKey || !onMetadataChange_) co_return;
    std::optional<JSONValue> value;
    try {
        value = co_await get(metaKey);
    } catch (...) {
        co_return;
    }
    if (!value) co_return;
    const auto* name = (*value)["name"];
    const auto* tags = (*value)["tags"];
    if (!name || !name->stringValue() || !tags || !tags->arrayValue()) co_return;
    std::set<std::string> tagSet;
    for (const auto& tag : *tags->arrayValue()) {
        if (const auto* text = tag.stringValue()) tagSet.insert(*text);
    }
    // The callback may be replaced while it runs; call a copy.
    auto callback = onMetadataChange_;
    callback(SyncedStoreMetadata(*name->stringValue(), tagSet));
}

Task<void> Store::saveAll() {
    co_await settleAll();
    const auto documents = documents_;
    for (const auto& [key, document] : documents) co_await document->saveIfNeeded();
}

std::vector<std::string> Store::getAllKeys() const {
    std::vector<std::string> keys;
    keys.reserve(documents_.size() + unreadCount_);
    for (const auto& [key, document] : documents_) keys.push_back(key);
    for (const auto& indexed : indexedKeys_) {
        if (indexed.state == IndexedKey::State::unread) keys.push_back(indexed.key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

Task<std::optional<crdt::Bytes>> Store::getDocumentData(std::string key) {
    co_await settle(key);
    auto document = readableDocumentOf(key);
    if (!document) co_return std::nullopt;
    co_return co_await document->getData();
}

}  // namespace folivar
