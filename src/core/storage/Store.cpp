#include "core/storage/Store.h"

#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/OwnerOnly.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <fstream>
#include <system_error>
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
    loadExistingDocuments(directory_ / "objects");
}

std::string Store::fileSafeKey(const std::string& key) {
    std::string safe = key;
    std::replace(safe.begin(), safe.end(), '/', '_');
    std::replace(safe.begin(), safe.end(), ':', '_');
    return safe;
}

std::string Store::documentFileName(const std::string& key) { return fileSafeKey(key) + ".automerge"; }

fs::path Store::documentFileURL(const std::string& key) const { return directory_ / "objects" / documentFileName(key); }

void Store::loadExistingDocuments(const fs::path& objectsDirectory) {
    for (const auto& row : indexManager_.scan(std::nullopt, std::nullopt)) {
        // An indexed key keeps its file name even when its document does not load, so no other
        // key can be given that file.
        noteFileUser(row.key);
        const auto file = objectsDirectory / documentFileName(row.key);
        std::error_code error;
        if (hasNul(row.key) || !fs::exists(file, error)) {
            log(kTag, "Warning: indexed key " + row.key + " has no document file");
            continue;
        }
        try {
            const auto bytes = readFileBytes(file);
            documents_.emplace(row.key, std::make_shared<Document>(row.key, file, bytes));
        } catch (const std::exception& failure) {
            // A damaged file stays where it is; the key is just not loaded.
            log(kTag, "Error loading document for " + row.key + ": " + failure.what());
        }
    }
    log(kTag, "Loaded " + std::to_string(documents_.size()) + " documents");
}

void Store::noteFileUser(const std::string& key) { fileUsers_[documentFileName(key)].insert(key); }

void Store::forgetFileUser(const std::string& key) {
    auto users = fileUsers_.find(documentFileName(key));
    if (users == fileUsers_.end()) return;
    users->second.erase(key);
    if (users->second.empty()) fileUsers_.erase(users);
}

bool Store::fileUsedByAnotherKey(const std::string& key) const {
    auto users = fileUsers_.find(documentFileName(key));
    if (users == fileUsers_.end()) return false;
    return std::any_of(users->second.begin(), users->second.end(), [&](const auto& user) { return user != key; });
}

void Store::checkKeyMayBeWritten(const std::string& key) const {
    if (documents_.contains(key)) return;
    if (hasNul(key)) {
        // The NUL would cut the file name short, so the key would name some other file.
        throw BridgeError::invalidParameter("key", "a key must not contain the NUL character");
    }
    // Refused here rather than by the first save, whose error names the user's data folder
    // and which would leave in memory a document that can never be written.
    if (const auto limit = longestFileName(directory_ / "objects"); documentFileName(key).size() > limit) {
        throw BridgeError::invalidParameter(
            "key", "the key is too long: its document file name would exceed " + std::to_string(limit) + " bytes");
    }
    auto users = fileUsers_.find(documentFileName(key));
    if (users == fileUsers_.end()) return;
    for (const auto& user : users->second) {
        if (user != key) {
            throw BridgeError::invalidParameter(
                "key", "the key " + key + " would use the document file of the existing key " + user);
        }
    }
}

std::shared_ptr<Document> Store::loadedDocument(const std::string& key) const {
    auto found = documents_.find(key);
    return found == documents_.end() ? nullptr : found->second;
}

std::shared_ptr<Document> Store::getOrCreateDocument(const std::string& key) {
    // Lookup and insertion in one step, so one key never gets two documents.
    if (auto document = loadedDocument(key)) return document;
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
    auto document = loadedDocument(key);
    if (!document) {
        const auto safe = fileSafeKey(key);
        if (safe != key) document = loadedDocument(safe);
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
        indexManager_.upsert(key, value);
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
    const auto users = fileUsers_.find(documentFileName(key));
    write.keyHadFile = users != fileUsers_.end() && users->second.contains(key);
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
    if (!hasNul(key) && !fileUsedByAnotherKey(key)) {
        std::error_code ignored;
        fs::remove(documentFileURL(key), ignored);
    }
    indexManager_.delete_(key);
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
    auto document = loadedDocument(key);
    if (!document) co_return std::vector<Document::HistoryEntry>{};
    co_return co_await document->getHistory();
}

Task<std::optional<JSONValue>> Store::getValueAt(std::string key, std::string hash) {
    auto document = loadedDocument(key);
    if (!document) co_return std::nullopt;
    co_return co_await document->getValueAt(std::move(hash));
}

Task<void> Store::revertTo(std::string key, std::string hash) {
    if (!loadedDocument(key)) throw BridgeError::documentNotFound(key);
    LocalWrite write = beginLocalWrite(key);
    std::exception_ptr failure;
    try {
        co_await write.document->revertTo(std::move(hash));
        write.saveAttempted = true;
        co_await write.document->save();
        auto value = co_await write.document->getValue();
        if (value) {
            indexManager_.upsert(key, *value);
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
    std::map<std::string, std::vector<std::string>> heads;
    // A copy: documents may come and go while this waits on each document.
    const auto documents = documents_;
    for (const auto& [key, document] : documents) heads[key] = co_await document->getHeads();
    co_return heads;
}

Task<std::optional<crdt::Bytes>> Store::generateSyncMessage(std::string key) {
    auto document = loadedDocument(key);
    if (!document) co_return std::nullopt;
    co_return co_await document->generateSyncMessage();
}

Task<void> Store::initSyncState(std::string key) {
    if (auto document = loadedDocument(key)) co_await document->initSyncState();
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
    if (auto value = co_await document->getValue()) {
        indexManager_.upsert(key, *value);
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
    for (std::size_t i = 0; i < documents.size(); ++i) {
        const std::string& key = documents[i]->key();
        failures[key] = fileFailures[i];
        if (fileFailures[i]) continue;
        try {
            if (auto value = co_await documents[i]->getValue()) rows.emplace_back(key, std::move(*value));
        } catch (...) {
            failures[key] = std::current_exception();
        }
    }
    try {
        indexManager_.upsertAll(rows);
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
    keys.reserve(documents_.size());
    for (const auto& [key, document] : documents_) keys.push_back(key);
    return keys;
}

Task<std::optional<crdt::Bytes>> Store::getDocumentData(std::string key) {
    auto document = loadedDocument(key);
    if (!document) co_return std::nullopt;
    co_return co_await document->getData();
}

}  // namespace folivar
