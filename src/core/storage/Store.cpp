#include "core/storage/Store.h"

#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/OwnerOnly.h"

#include <SQLiteCpp/Exception.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <fstream>
#include <system_error>
#include <unordered_map>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace folivar {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTag = "Store";

// Creates <directory>/objects/ before the index is opened in the same folder.
const fs::path& withObjectsFolder(const fs::path& directory) {
    OwnerOnly::createFolder(directory / "objects");
    return directory;
}

crdt::Bytes readFileBytes(const fs::path& path) {
    // file_size also refuses what is not a regular file (a folder in the file's place).
    crdt::Bytes bytes(fs::file_size(path));
    std::ifstream in(path, std::ios::binary);
    if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())) ||
        in.peek() != std::ifstream::traits_type::eof()) {
        throw fs::filesystem_error("cannot read document file", path, std::make_error_code(std::errc::io_error));
    }
    return bytes;
}

bool hasNul(const std::string& key) { return key.find('\0') != std::string::npos; }

// The longest file name, in bytes, that the file system of `folder` accepts.
std::size_t longestFileName(const fs::path& folder) {
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

}  // namespace

Store::Store(StoreMetadata metadata, fs::path directory)
    : metadata_(std::move(metadata)),
      directory_(std::move(directory)),
      indexManager_(withObjectsFolder(directory_) / "index.sqlite") {
    loadExistingDocuments();
}

std::string Store::fileSafeKey(const std::string& key) {
    std::string safe = key;
    std::replace(safe.begin(), safe.end(), '/', '_');
    std::replace(safe.begin(), safe.end(), ':', '_');
    return safe;
}

std::string Store::documentFileName(const std::string& key) { return fileSafeKey(key) + ".automerge"; }

fs::path Store::documentFileURL(const std::string& key) const { return directory_ / "objects" / documentFileName(key); }

void Store::loadExistingDocuments() {
    // An indexed key keeps its file name even when its document does not load, so no other key
    // can be given that file (fileUsers()).
    auto keys = indexManager_.keys();
    indexedKeys_.reserve(keys.size());
    for (auto& key : keys) indexedKeys_.push_back(IndexedKey{std::move(key), std::nullopt, IndexedKey::State::unread});
    unreadCount_ = indexedKeys_.size();
    // Rows from before stamps were kept: their documents are read now, once, as every opening
    // once read them all.
    std::vector<std::pair<std::string, DocumentStamp>> madeStamps;
    for (const auto& key : indexManager_.unstampedKeys()) {
        auto* indexed = indexedKey(key);
        if (!indexed) continue;
        indexed->state = IndexedKey::State::read;
        --unreadCount_;
        if (auto document = readDocument(key)) {
            madeStamps.emplace_back(key, stampOf(*document));
            documents_.emplace(key, std::move(document));
        }
    }
    if (!madeStamps.empty()) {
        try {
            indexManager_.updateStamps(madeStamps);
        } catch (const SQLite::Exception&) {
            // The stamps only spare the next opening these reads; it makes them again.
        }
    }
    log(kTag, "Loaded " + std::to_string(documents_.size() + unreadCount_) + " documents");
}

std::shared_ptr<Document> Store::readDocument(const std::string& key) const {
    const auto file = documentFileURL(key);
    std::error_code error;
    if (hasNul(key) || !fs::exists(file, error)) {
        log(kTag, "Warning: indexed key " + key + " has no document file");
        return nullptr;
    }
    try {
        const auto bytes = readFileBytes(file);
        return std::make_shared<Document>(key, file, bytes);
    } catch (const std::exception& failure) {
        // A damaged file stays where it is; the key is just not loaded.
        log(kTag, "Error loading document for " + key + ": " + failure.what());
        return nullptr;
    }
}

Store::IndexedKey* Store::indexedKey(const std::string& key) {
    auto found = std::lower_bound(indexedKeys_.begin(), indexedKeys_.end(), key,
                                  [](const IndexedKey& indexed, const std::string& wanted) { return indexed.key < wanted; });
    return found != indexedKeys_.end() && found->key == key ? &*found : nullptr;
}

void Store::loadIfUnread(const std::string& key) {
    auto* indexed = indexedKey(key);
    if (!indexed || indexed->state != IndexedKey::State::unread) return;
    indexed->state = IndexedKey::State::read;
    --unreadCount_;
    const auto recorded = indexed->stamp ? std::move(indexed->stamp) : indexManager_.stamp(key);
    auto document = readDocument(key);
    if (!document) return;
    documents_.emplace(key, document);
    repairRow(key, *document, recorded);
}

void Store::repairRow(const std::string& key, Document& document, const std::optional<DocumentStamp>& recorded) {
    const DocumentStamp actual = stampOf(document);
    if (actual == recorded) return;
    try {
        // Heads that differ mean the row's value is older than the file's too.
        auto value = !recorded || actual.heads != recorded->heads ? document.value() : std::nullopt;
        if (value) {
            indexManager_.upsert(key, *value, actual);
        } else {
            indexManager_.updateStamps({{key, actual}});
        }
    } catch (const std::exception&) {
        // The row stays as it was; the next opening finds the same difference and tries again.
    }
}

void Store::readStamps() {
    if (stampsRead_) return;
    stampsRead_ = true;
    auto next = indexedKeys_.begin();
    // Both lists are in key order.
    for (auto& [key, stamp] : indexManager_.documentStamps()) {
        while (next != indexedKeys_.end() && next->key < key) ++next;
        if (next == indexedKeys_.end()) break;
        if (next->key == key && next->state == IndexedKey::State::unread) next->stamp = std::move(stamp);
    }
}

void Store::checkUnreadFiles() {
    if (unreadFilesChecked_) return;
    unreadFilesChecked_ = true;
    if (unreadCount_ == 0) return;
    readStamps();
    // One listing of the folder instead of a stat() of every file: its entries carry the inodes.
    std::unordered_map<std::string, std::uint64_t> fileIds;
    if (DIR* folder = ::opendir((directory_ / "objects").c_str())) {
        while (const dirent* entry = ::readdir(folder)) fileIds.emplace(entry->d_name, entry->d_ino);
        ::closedir(folder);
    }
    std::vector<std::string> stale;
    for (const auto& indexed : indexedKeys_) {
        if (indexed.state != IndexedKey::State::unread) continue;
        auto file = fileIds.find(documentFileName(indexed.key));
        // No stamp: the row was written without one after opening; reading the file makes it.
        if (hasNul(indexed.key) || file == fileIds.end() || !indexed.stamp || file->second != indexed.stamp->fileId) {
            stale.push_back(indexed.key);
        }
    }
    for (const auto& key : stale) loadIfUnread(key);
}

DocumentStamp Store::stampOf(const Document& document) const {
    std::vector<std::string> heads;
    for (const auto& head : document.doc().heads()) heads.push_back(head.hex());
    struct stat status {};
    const bool found = ::stat(document.fileURL().c_str(), &status) == 0;
    return DocumentStamp{DocumentStamp::joinHeads(heads), found ? static_cast<std::uint64_t>(status.st_ino) : 0};
}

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
    return loadedDocument(key);
}

bool Store::hasDocument(const std::string& key) { return documentOf(key) != nullptr; }

std::shared_ptr<Document> Store::getOrCreateDocument(const std::string& key) {
    // Lookup and insertion in one step, so one key never gets two documents.
    if (auto document = documentOf(key)) return document;
    checkKeyMayBeWritten(key);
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
    auto document = documentOf(key);
    if (!document) {
        const auto safe = fileSafeKey(key);
        if (safe != key) document = documentOf(safe);
    }
    if (!document) co_return std::nullopt;
    co_return co_await document->getValue();
}

Task<void> Store::set(std::string key, JSONValue value) {
    // A value the index cannot hold (a non-finite number) is refused before the document or
    // its file change, so the key keeps its previous value everywhere.
    (void)value.encode();
    LocalWrite write = beginLocalWrite(key);
    std::exception_ptr failure;
    try {
        co_await write.document->setValue(value);
        write.saveAttempted = true;
        co_await write.document->save();
        indexManager_.upsert(key, value, stampOf(*write.document));
        noteFileUser(key);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await undoLocalWrite(std::move(write));
        std::rethrow_exception(failure);
    }
}

Store::LocalWrite Store::beginLocalWrite(const std::string& key) {
    LocalWrite write;
    write.key = key;
    const auto users = fileUsers().find(documentFileName(key));
    write.keyHadFile = users != fileUsers().end() && users->second.contains(key);
    loadIfUnread(key);
    write.documentCreated = !documents_.contains(key);
    write.document = getOrCreateDocument(key);
    write.heads = write.document->doc().heads();
    if (write.document->doc().changeCount() == 0) {
        std::error_code ignored;
        write.fileExisted = fs::exists(write.document->fileURL(), ignored);
    }
    return write;
}

Task<void> Store::undoLocalWrite(LocalWrite write) {
    co_await write.document->discardChangesSince(write.heads);
    // A deletion of the key that ran meanwhile has removed the file and the document already.
    const bool stillLoaded = loadedDocument(write.key) == write.document;
    if (write.saveAttempted && stillLoaded) {
        // The failed save may have replaced the file before it failed (the folder's flush comes
        // after the rename), and a failed upsert comes after a save that worked.
        if (write.document->doc().changeCount() > 0) {
            try {
                co_await write.document->save();
            } catch (const std::exception&) {
                // The file keeps what the failed write left; memory has the previous value, and
                // the next save of the key writes it.
            }
        } else if (!write.fileExisted) {
            std::error_code ignored;
            fs::remove(write.document->fileURL(), ignored);
        }
    }
    if (write.documentCreated && stillLoaded) {
        documents_.erase(write.key);
        if (!write.keyHadFile) forgetFileUser(write.key);
    }
}

Task<void> Store::delete_(std::string key) {
    // A delete waits for nothing. A set or remote application of the same key that is still at
    // its document step when the delete runs finishes afterwards: its save puts the file back
    // and its upsert the index row, while the key has no loaded document (the next opening
    // loads it again).
    documents_.erase(key);
    auto* indexed = indexedKey(key);
    if (indexed && indexed->state == IndexedKey::State::unread) {
        // Its file goes now; it is not read any more.
        indexed->state = IndexedKey::State::read;
        --unreadCount_;
    }
    if (!hasNul(key) && !fileUsedByAnotherKey(key)) {
        std::error_code ignored;
        fs::remove(documentFileURL(key), ignored);
    }
    indexManager_.delete_(key);
    if (indexed) indexed->state = IndexedKey::State::deleted;
    forgetFileUser(key);
    log(kTag, "Deleted key: " + key);
    co_return;
}

Task<std::vector<Store::KeyValue>> Store::scan(ScanQuery query) {
    // Internal keys and rows that do not read as a JSON object or array are left out there,
    // without a message.
    co_return indexManager_.scanValues(query.prefix, query.filter);
}

std::int64_t Store::countItems() { return indexManager_.countItems(); }

Task<std::vector<Document::HistoryEntry>> Store::getHistory(std::string key) {
    auto document = documentOf(key);
    if (!document) co_return std::vector<Document::HistoryEntry>{};
    co_return co_await document->getHistory();
}

Task<std::optional<JSONValue>> Store::getValueAt(std::string key, std::string hash) {
    auto document = documentOf(key);
    if (!document) co_return std::nullopt;
    co_return co_await document->getValueAt(std::move(hash));
}

Task<void> Store::revertTo(std::string key, std::string hash) {
    if (!documentOf(key)) throw StoreKeyError::documentNotFound(key);
    LocalWrite write = beginLocalWrite(key);
    std::exception_ptr failure;
    try {
        co_await write.document->revertTo(std::move(hash));
        write.saveAttempted = true;
        co_await write.document->save();
        auto value = co_await write.document->getValue();
        if (value) {
            indexManager_.upsert(key, *value, stampOf(*write.document));
            noteFileUser(key);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await undoLocalWrite(std::move(write));
        std::rethrow_exception(failure);
    }
}

Task<std::map<std::string, std::vector<std::string>>> Store::getHeadsMap() {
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
    auto document = documentOf(key);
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
    auto document = getOrCreateDocument(key);
    bool changed = false;
    switch (operation) {
        case RemoteOperation::receiveSyncMessage: changed = co_await document->receiveSyncMessage(std::move(data)); break;
        case RemoteOperation::merge: changed = co_await document->merge(std::move(data)); break;
        case RemoteOperation::applyEncodedChanges:
            changed = co_await document->applyEncodedChanges(std::move(data));
            break;
    }
    // Nothing new: nothing is saved or indexed (a document created above stays in memory only).
    if (!changed) co_return false;
    co_await document->save();
    std::optional<JSONValue> value = co_await document->getValue();
    if (value) {
        indexManager_.upsert(key, *value, stampOf(*document));
        noteFileUser(key);
    }
    co_await checkMetadataChange(key);
    co_return true;
}

Task<std::vector<Store::RemoteOutcome>> Store::receiveSyncMessages(std::vector<RemoteMessage> messages) {
    std::vector<RemoteOutcome> outcomes(messages.size());
    std::vector<std::shared_ptr<Document>> changed;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        try {
            auto document = getOrCreateDocument(messages[i].key);
            outcomes[i].changed = co_await document->receiveSyncMessage(std::move(messages[i].data));
            if (outcomes[i].changed && std::find(changed.begin(), changed.end(), document) == changed.end()) {
                changed.push_back(document);
            }
        } catch (...) {
            outcomes[i].failure = std::current_exception();
        }
    }
    if (changed.empty()) co_return outcomes;

    auto persisting = persistGroup(changed);
    const auto failures = co_await std::move(persisting);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (!outcomes[i].changed) continue;
        if (auto failed = failures.find(messages[i].key); failed != failures.end() && failed->second) {
            outcomes[i].failure = failed->second;
        }
    }
    for (const auto& document : changed) {
        if (auto failed = failures.find(document->key()); failed == failures.end() || !failed->second) {
            co_await checkMetadataChange(document->key());
        }
    }
    co_return outcomes;
}

Task<std::map<std::string, std::exception_ptr>> Store::persistGroup(std::vector<std::shared_ptr<Document>> documents) {
    std::map<std::string, std::exception_ptr> failures;
    std::vector<crdt::Bytes> files;
    files.reserve(documents.size());
    std::vector<AtomicFile::GroupEntry> entries;
    for (const auto& document : documents) files.push_back(document->doc().save());
    for (std::size_t i = 0; i < documents.size(); ++i) entries.push_back({documents[i]->fileURL(), files[i]});
    const auto fileFailures = AtomicFile::writeGroup(entries);

    std::vector<std::pair<std::string, JSONValue>> rows;
    std::vector<DocumentStamp> stamps;
    for (std::size_t i = 0; i < documents.size(); ++i) {
        const std::string& key = documents[i]->key();
        failures[key] = fileFailures[i];
        if (fileFailures[i]) continue;
        try {
            std::optional<JSONValue> value = co_await documents[i]->getValue();
            if (value) {
                rows.emplace_back(key, std::move(*value));
                stamps.push_back(stampOf(*documents[i]));
            }
        } catch (...) {
            failures[key] = std::current_exception();
        }
    }
    try {
        indexManager_.upsertAll(rows, stamps);
        for (const auto& row : rows) noteFileUser(row.first);
    } catch (...) {
        for (const auto& row : rows) failures[row.first] = std::current_exception();
    }
    co_return failures;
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
    auto document = documentOf(key);
    if (!document) co_return std::nullopt;
    co_return co_await document->getData();
}

}  // namespace folivar
