#include "core/storage/Store.h"

#include "core/storage/KeyVersionsOnDisk.h"
#include "platform/AtomicFile.h"
#include "platform/ExtendedAttribute.h"
#include "platform/Log.h"
#include "platform/Sha256.h"
#include "platform/Uuid.h"

#include <SQLiteCpp/Exception.h>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Opening a store: what a killed process left in objects/ is settled, and the index is brought
// in line with the document files before anybody reads it. Then the lazy reads of the indexed
// documents.

namespace folivar {

namespace fs = std::filesystem;

namespace {

// The extended attribute of objects/ that holds the generation of the document files.
constexpr const char* kGenerationAttribute = "user.folivar.generation";
constexpr std::string_view kDocumentSuffix = ".automerge";

// A document whose value has no JSON text (a non-finite number a peer wrote) gets no new row;
// the others are indexed all the same.
std::optional<IndexedValue> indexedValueOf(const Document& document) {
    try {
        return document.indexedValue();
    } catch (const JSONEncodingError&) {
        return std::nullopt;
    }
}

// The folder's note of generations: "<generation> <generation before it>"; an older note holds
// only the first. Nothing when it is not that.
std::optional<std::pair<std::int64_t, std::int64_t>> parseGenerations(std::string_view note) {
    std::pair<std::int64_t, std::int64_t> generations{0, 0};
    const char* end = note.data() + note.size();
    const auto first = std::from_chars(note.data(), end, generations.first);
    if (first.ec != std::errc() || generations.first == 0) return std::nullopt;
    if (first.ptr == end) return generations;
    if (*first.ptr != ' ') return std::nullopt;
    const auto second = std::from_chars(first.ptr + 1, end, generations.second);
    if (second.ec != std::errc() || second.ptr != end) return std::nullopt;
    return generations;
}

std::int64_t randomGeneration() {
    const auto bytes = Uuid::random().bytes();
    std::int64_t generation = 0;
    std::memcpy(&generation, bytes.data(), sizeof generation);
    return generation == 0 ? 1 : generation;
}

// Begins a writes marker's record of a document file whose write was refused.
constexpr const char* kRefusedRecord = "refused";

// One "<length> <bytes>" field of a writes marker's record.
bool readCounted(std::istream& in, std::string& text) {
    std::size_t length = 0;
    if (!(in >> length) || in.get() != ' ' || length > (1u << 20)) return false;
    text.resize(length);
    return static_cast<bool>(in.read(text.data(), static_cast<std::streamsize>(length)));
}

// The file's identity as a stamp without heads, or nothing when there is no such entry.
// Relative to an open folder, so that every file of a big store is not looked up by path.
std::optional<DocumentStamp> fileStampAt(int folder, const char* name) {
    struct stat status {};
    if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return DocumentStamp{{},
                         static_cast<std::uint64_t>(status.st_ino),
                         static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec,
                         static_cast<std::int64_t>(status.st_size)};
}

// An open folder, closed again at the end of the scope.
class OpenFolder {
public:
    explicit OpenFolder(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0) throw fs::filesystem_error("cannot open folder", path, std::error_code(errno, std::generic_category()));
    }
    ~OpenFolder() { ::close(fd_); }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// What objects/ holds, from one listing: the document files (each with whether an index row
// claims it), and the leftovers of groups a kill cut short: the files their writes kept or
// did not finish (temporary files) and the files of their deletions.
struct ObjectsListing {
    std::unordered_map<std::string, bool> documents;
    std::vector<std::string> leftovers;
};

ObjectsListing listObjects(const OpenFolder& folder) {
    ObjectsListing listing;
    // fdopendir takes the descriptor over; it gets a copy of its own.
    DIR* entries = ::fdopendir(::dup(folder.fd()));
    if (!entries) return listing;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // A document's name is checked first: a key may well begin with ".tmp-".
        if (name.ends_with(kDocumentSuffix)) {
            listing.documents.emplace(name, false);
        } else if (name.starts_with(KeyVersionsOnDisk::temporaryPrefix) || name.starts_with(KeyVersionsOnDisk::setAsidePrefix)) {
            listing.leftovers.emplace_back(name);
        }
    }
    ::closedir(entries);
    return listing;
}

void logLoadFailure(const std::string& key, const std::string& reason) {
    log(Store::kTag, "Error loading document for " + key + ": " + reason);
}

std::string countOf(std::size_t count, const char* what) { return std::to_string(count) + " " + what; }

}  // namespace

bool Store::hasNul(const std::string& key) { return key.find('\0') != std::string::npos; }

std::string Store::setAsideFileName(const std::string& fileName) {
    // A digest, not the name itself: the name may already be as long as the file system allows.
    return std::string(KeyVersionsOnDisk::setAsidePrefix) + Sha256::hex(fileName).substr(0, 32);
}

fs::path Store::usableIndexFile(const fs::path& directory) {
    const fs::path file = directory / "index.sqlite";
    std::array<char, 16> header{};
    std::ifstream in(file, std::ios::binary);
    in.read(header.data(), header.size());
    // A missing or empty file is an empty index; SQLite makes it.
    if (in.gcount() == 0) return file;
    static constexpr std::array<char, 16> sqliteHeader{'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                                       'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
    if (header == sqliteHeader) return file;
    in.close();
    setAsideIndex(directory, "not an SQLite file");
    return file;
}

void Store::setAsideIndex(const fs::path& directory, const std::string& reason) {
    // The rows are rebuilt from the document files; the damaged file and its log are kept beside.
    std::error_code ignored;
    fs::rename(directory / "index.sqlite", directory / "index.sqlite.damaged", ignored);
    fs::rename(directory / "index.sqlite-wal", directory / "index.sqlite.damaged-wal", ignored);
    fs::remove(directory / "index.sqlite-shm", ignored);
    log(kTag, "Index database is damaged (" + reason + "), set aside as index.sqlite.damaged");
}

bool Store::isIndexDamage(const SQLite::Exception& failure) {
    const int code = failure.getErrorCode();
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

void Store::replaceDamagedIndex(const SQLite::Exception& failure) {
    indexManager_.reset();
    setAsideIndex(directory_, failure.what());
    makeIndexFromFiles();
}

IndexManager& Store::indexManager() {
    if (!indexManager_) makeIndexFromFiles();
    return *indexManager_;
}

void Store::makeIndexFromFiles() {
    // Whatever this leaves undone, the next opening finishes.
    keepWritesMarker_ = true;
    ++indexesMade_;
    indexManager_ = std::make_unique<IndexManager>(directory_ / "index.sqlite");
    try {
        // Every file is read for its row, as at an opening on a lost index. Files of writes in
        // flight are left alone: their group still decides them.
        indexedKeys_.clear();
        unreadCount_ = 0;
        stampsRead_ = true;
        unreadFilesChecked_ = true;
        fileUsers_.reset();
        const OpenFolder folder(directory_ / "objects");
        ObjectsListing listing = listObjects(folder);
        // A refused file still in place (one written since holds other heads) gets no row; the
        // next opening settles it with the file its write kept.
        for (const auto& [name, heads] : refusedFiles_) {
            auto file = listing.documents.find(name);
            if (file == listing.documents.end()) continue;
            try {
                const auto path = directory_ / "objects" / name;
                file->second = headsOf(Document(name, path, KeyVersionsOnDisk::readFile(path))) == heads;
            } catch (const std::exception&) {
                // Not the refused document: indexed as any other file.
            }
        }
        if (reconcileIndex({}, {}, unindexedKeys(listing.documents), UnwrittenRows::thrown)) noteIndexCurrent();
    } catch (...) {
        // An index missing rows would answer without them: made again, whole, at the next use,
        // from an empty file (a transaction whose flush failed can come back from the log).
        dropIndex();
        throw;
    }
}

Store::IndexStanding Store::indexStanding() {
    // objects/ notes "<generation> <generation before it>" before a group's files change; the
    // index takes the first with the group's rows. Each generation is random, so an index from
    // another copy or timeline of the files never matches by chance.
    const auto noted = ExtendedAttribute::get(directory_ / "objects", kGenerationAttribute);
    auto indexGeneration = indexManager().generation();
    if (indexGeneration == kNoGeneration) indexGeneration.reset();
    if (!noted) {
        // Files from before generations were kept, or a file system that keeps no extended
        // attributes (no group could note one, so the index has none either): the index is
        // trusted as it always was. An index that has one lost it with a copy of the files.
        return indexGeneration ? IndexStanding::behind : IndexStanding::current;
    }
    const auto folder = parseGenerations(*noted);
    if (!folder) return IndexStanding::behind;
    generation_ = folder->first;
    if (indexGeneration == folder->first) return IndexStanding::current;
    // A kill between the folder's note and the index's commit: the rows are those last
    // committed, just not the files' latest.
    if (folder->second != kNoGeneration && indexGeneration == folder->second) return IndexStanding::groupCutShort;
    return IndexStanding::behind;
}

void Store::noteIndexCurrent() {
    // A fresh generation for both, so that the folder's note, whatever it held, is the index's.
    const std::int64_t generation = nextGeneration();
    try {
        indexManager().setGeneration(generation);
    } catch (const SQLite::Exception&) {
        // The next opening finds the index behind again and checks it once more.
    }
}

std::int64_t Store::nextGeneration() {
    // Noted before the files change and flushed with them; the index takes it with the rows.
    // Until then the index is behind, which the next opening finds.
    const std::int64_t before = generation_;
    generation_ = randomGeneration();
    const std::string note = std::to_string(generation_) + " " + std::to_string(before);
    if (!ExtendedAttribute{kGenerationAttribute, note}.setOn(directory_ / "objects")) {
        keyRecordsKept_ = false;
        // The folder's note (if any) no longer tells the files: the index holds none.
        return kNoGeneration;
    }
    return generation_;
}

void Store::recordKeys(bool evenIfRecorded) {
    try {
        if (!evenIfRecorded && indexManager().keysRecorded()) return;
        // Only files without a record get one: a row from an earlier copy of the index may name
        // a key that no longer owns its file.
        bool allRecorded = true;
        const auto record = [&](const std::string& key) {
            if (!allRecorded || hasNul(key)) return;
            const auto file = documentFileURL(key);
            if (ExtendedAttribute::get(file, Document::keyAttributeName)) return;
            allRecorded = ExtendedAttribute{Document::keyAttributeName, key}.setOn(file) || errno == ENOENT;
        };
        for (const auto& indexed : indexedKeys_) {
            if (indexed.state != IndexedKey::State::deleted) record(indexed.key);
        }
        for (const auto& [key, document] : documents_) record(key);
        // Marked done only once every file carries its key: a refusal is tried again next time.
        if (allRecorded) indexManager().noteKeysRecorded();
    } catch (const SQLite::Exception&) {
        // Tried again at the next opening.
    }
}

void Store::loadExistingDocuments() {
    // A session that wrote leaves its marker until the store is dropped with every write
    // settled; one still there was cut short. An index without rows may have lost them.
    // An index behind its files (an earlier copy put back) is checked against them too.
    const auto markers = writesMarkers();
    auto keys = indexManager().keys();
    const IndexStanding standing = indexStanding();
    if (markers.empty() && !keys.empty() && standing == IndexStanding::current) {
        openFromIndex(std::move(keys));
    } else {
        if (standing == IndexStanding::behind && markers.empty() && !keys.empty()) {
            log(kTag, "Warning: the index is older than the document files; its rows are checked against them");
        }
        // What could not be settled keeps the markers, so that the next opening looks again.
        if (settleObjects(markers, standing != IndexStanding::behind)) {
            noteIndexCurrent();
            for (const auto& marker : markers) ::unlink((directory_ / marker).c_str());
        }
    }
    // Files copied without their attributes get their keys back from the rows that still know them.
    recordKeys(standing == IndexStanding::behind);
    log(kTag, "Loaded " + std::to_string(documents_.size() + unreadCount_) + " documents");
}

void Store::openFromIndex(std::vector<std::string> keys) {
    // An indexed key keeps its file name even when its document does not load, so no other key
    // can be given that file (fileUsers()).
    indexedKeys_.reserve(keys.size());
    for (auto& key : keys) indexedKeys_.push_back(IndexedKey{std::move(key), std::nullopt, IndexedKey::State::unread});
    unreadCount_ = indexedKeys_.size();
    // Rows from before stamps were kept: their documents are read now, once, as every opening
    // once read them all.
    std::vector<std::pair<std::string, DocumentStamp>> madeStamps;
    for (const auto& key : indexManager().unstampedKeys()) {
        auto* indexed = indexedKey(key);
        if (!indexed) continue;
        std::shared_ptr<Document> document;
        try {
            document = readDocument(key);
        } catch (const std::exception&) {
            // Left unread: its first use reads it again and reports what fails.
            continue;
        }
        indexed->state = IndexedKey::State::read;
        --unreadCount_;
        if (document) {
            madeStamps.emplace_back(key, stampOf(*document));
            documents_.emplace(key, std::move(document));
        }
    }
    if (!madeStamps.empty()) {
        try {
            indexManager().updateStamps(madeStamps);
        } catch (const SQLite::Exception&) {
            // The stamps only spare the next opening these reads; it makes them again.
        }
    }
}

bool Store::settleObjects(const std::vector<std::string>& markers, bool rowsTrusted) {
    const OpenFolder folder(directory_ / "objects");
    ObjectsListing listing = listObjects(folder);
    auto rows = indexManager().documentStamps();
    KeyVersionsOnDisk versions(directory_ / "objects", folder.fd());
    const bool settled = versions.settle(listing.documents, listing.leftovers, rows, refusedFilesNoted(markers), rowsTrusted);
    // Kept out of the index and of this session's reads; the next opening tries again.
    refusedFiles_.insert(versions.refusedLeft().begin(), versions.refusedLeft().end());

    // Each row against its file: a row without one goes, a file that is not the one its row was
    // written for is read now, and a file without a row gets one.
    std::vector<std::string> missing;
    std::vector<std::string> differing;
    indexedKeys_.reserve(rows.size());
    for (auto& [key, stamp] : rows) {
        auto file = hasNul(key) ? listing.documents.end() : listing.documents.find(documentFileName(key));
        if (file == listing.documents.end()) {
            log(kTag, "Warning: indexed key " + key + " has no document file");
            missing.push_back(key);
            continue;
        }
        file->second = true;
        const auto actual = fileStampAt(folder.fd(), file->first.c_str());
        if (!stamp || !actual || !stamp->sameFile(*actual)) differing.push_back(key);
        indexedKeys_.push_back(IndexedKey{std::move(key), std::move(stamp), IndexedKey::State::unread});
    }
    unreadCount_ = indexedKeys_.size();
    // Every stamp is read and every file looked at already.
    stampsRead_ = true;
    unreadFilesChecked_ = reconcileIndex(missing, differing, unindexedKeys(listing.documents));
    return settled && unreadFilesChecked_;
}

std::vector<std::string> Store::writesMarkers() const {
    std::vector<std::string> markers;
    std::error_code error;
    for (fs::directory_iterator it(directory_, error), end; !error && it != end; it.increment(error)) {
        auto name = it->path().filename().string();
        if (name.starts_with(writesMarkerPrefix)) markers.push_back(std::move(name));
    }
    return markers;
}

void Store::noteWritesBegin() {
    if (writesMarker_) return;
    const auto marker = directory_ / (writesMarkerPrefix + Uuid::random().lowercaseString());
    // Made durable before the first file of the session changes. Without it a kill would leave
    // the next opening to trust the index; the writes go on all the same.
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::close(fd);
    try {
        AtomicFile::syncFolder(directory_);
    } catch (const std::exception&) {
    }
    writesMarker_ = marker;
}

void Store::noteRefusedFile(const Document& document) {
    const std::string name = documentFileName(document.key());
    const std::string heads = headsOf(document);
    refusedFiles_[name] = heads;
    // name and heads as lengths and bytes, so that no character of a key can end a record.
    const std::string record = std::string(kRefusedRecord) + " " + std::to_string(name.size()) + " " + name + " " +
                               std::to_string(heads.size()) + " " + heads + "\n";
    const int fd = writesMarker_ ? ::open(writesMarker_->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
    const bool noted = fd >= 0 && ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size()) &&
                       ::fdatasync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!noted) log(kTag, "Error noting the refused document file of " + document.key() + "; the next opening may read it back");
}

std::vector<std::pair<std::string, std::string>> Store::refusedFilesNoted(const std::vector<std::string>& markers) const {
    std::vector<std::pair<std::string, std::string>> refused;
    for (const auto& marker : markers) {
        std::ifstream in(directory_ / marker, std::ios::binary);
        std::string word;
        while (in >> word && word == kRefusedRecord) {
            std::string name, heads;
            if (!readCounted(in, name) || !readCounted(in, heads)) break;
            refused.emplace_back(std::move(name), std::move(heads));
        }
    }
    return refused;
}

bool Store::isRefusedFile(const std::string& name, const std::string& heads) const {
    const auto found = refusedFiles_.find(name);
    return found != refusedFiles_.end() && found->second == heads;
}

std::string Store::headsOf(const Document& document) {
    std::vector<std::string> heads;
    for (const auto& head : document.doc().heads()) heads.push_back(head.hex());
    return DocumentStamp::joinHeads(heads);
}

Store::~Store() {
    // Every write settled (and none failed half-way): the next opening may trust the index.
    if (writesMarker_ && !keepWritesMarker_) ::unlink(writesMarker_->c_str());
}

void Store::readStamps() {
    if (stampsRead_) return;
    // Read before walking the keys: an index found damaged here is rebuilt, keys and all. Noted
    // as read only then: a read that fails is tried again by the next caller.
    auto rows = onIndex([](IndexManager& index) { return index.documentStamps(); });
    stampsRead_ = true;
    auto next = indexedKeys_.begin();
    // Both lists are in key order.
    for (auto& [key, stamp] : rows) {
        while (next != indexedKeys_.end() && next->key < key) ++next;
        if (next == indexedKeys_.end()) break;
        if (next->key == key && next->state == IndexedKey::State::unread) next->stamp = std::move(stamp);
    }
}

void Store::checkUnreadFiles() {
    if (unreadFilesChecked_) return;
    if (unreadCount_ == 0) {
        unreadFilesChecked_ = true;
        return;
    }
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
    // Checked once every load succeeded; a failed one fails the caller and is tried again.
    for (const auto& key : stale) loadIfUnread(key);
    unreadFilesChecked_ = true;
}

std::vector<std::string> Store::unindexedKeys(const std::unordered_map<std::string, bool>& documents) {
    std::vector<std::string> keys;
    std::unordered_map<std::string, std::string> pending;
    bool pendingRead = false;
    for (const auto& [name, claimed] : documents) {
        if (claimed) continue;
        if (!pendingRead) {
            // The keys of the writes a kill cut short before their rows, by file name.
            for (auto& key : indexManager().pendingKeys()) pending.emplace(documentFileName(key), std::move(key));
            pendingRead = true;
        }
        if (auto key = keyOfFile(name, pending)) {
            keys.push_back(std::move(*key));
        } else if (ExtendedAttribute::get(directory_ / "objects" / name, Document::keyAttributeName)) {
            // Renamed, or its record edited: whoever writes the name next must not replace it.
            keepAsideMisnamedFile(name);
        } else {
            log(kTag, "Warning: the key of the document file " + name + " cannot be told; the file is kept unindexed");
        }
    }
    if (!pending.empty()) indexManager().forgetPendingKeys();
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::optional<std::string> Store::keyOfFile(const std::string& name,
                                           const std::unordered_map<std::string, std::string>& pending) const {
    const auto recorded = ExtendedAttribute::get(directory_ / "objects" / name, Document::keyAttributeName);
    if (recorded && !hasNul(*recorded) && documentFileName(*recorded) == name) return recorded;
    if (auto found = pending.find(name); found != pending.end()) return found->second;
    // A "_" in the name may stand for "/" or ":" of the key: only a name without one spells it.
    const std::string key = name.substr(0, name.size() - kDocumentSuffix.size());
    if (key.find('_') == std::string::npos && documentFileName(key) == name) return key;
    return std::nullopt;
}

void Store::adoptUnclaimedFile(const std::string& key) {
    if (hasNul(key) || damagedKeys_.contains(key)) return;
    // Most keys met here are new ones, without a file: that is found first, by the file's name
    // as text, since building its std::filesystem::path or finding its other users costs more.
    struct stat status {};
    if (::stat((directory_.native() + "/objects/" + documentFileName(key)).c_str(), &status) != 0) return;
    if (fileUsedByAnotherKey(key)) return;
    const auto file = documentFileURL(key);
    const auto recorded = ExtendedAttribute::get(file, Document::keyAttributeName);
    if (recorded && *recorded != key) {
        // Another key's file: read under that key, so that this one may not take its name; a
        // record naming no key of this name is a file renamed or edited, kept aside.
        if (!hasNul(*recorded) && documentFileName(*recorded) == documentFileName(key)) {
            if (auto document = readDocument(*recorded)) {
                documents_.emplace(*recorded, std::move(document));
                noteFileUser(*recorded);
            }
        } else {
            keepAsideMisnamedFile(documentFileName(key));
        }
        return;
    }
    if (auto document = readDocument(key)) {
        if (isRefusedFile(documentFileName(key), headsOf(*document))) return;
        log(kTag, "Read the document file of " + key + ", which had no index row");
        documents_.emplace(key, std::move(document));
        noteFileUser(key);
    }
}

void Store::keepAsideMisnamedFile(const std::string& name) {
    const OpenFolder folder(directory_ / "objects");
    const auto kept = KeyVersionsOnDisk::moveAside(folder.fd(), name, KeyVersionsOnDisk::keptPrefix, name);
    if (!kept) {
        throw fs::filesystem_error("cannot keep aside the document file", directory_ / "objects" / name,
                                   std::error_code(errno, std::generic_category()));
    }
    log(kTag, "Kept the document file " + name + " aside as " + *kept + ": its key record names another file");
}

void Store::setAsideDamagedFile(const std::string& key) {
    const OpenFolder folder(directory_ / "objects");
    if (const auto name = KeyVersionsOnDisk::moveAside(folder.fd(), documentFileName(key), KeyVersionsOnDisk::damagedPrefix, documentFileName(key))) {
        log(kTag, "Set aside the damaged document file of " + key + " as " + *name);
        damagedKeys_.erase(key);
        return;
    }
    throw fs::filesystem_error("cannot set aside the damaged document file", documentFileURL(key),
                               std::error_code(errno, std::generic_category()));
}

bool Store::reconcileIndex(const std::vector<std::string>& missing, const std::vector<std::string>& differing,
                           const std::vector<std::string>& unindexed, UnwrittenRows unwrittenRows) {
    bool settled = true;
    std::vector<std::pair<std::string, IndexedValue>> rows;
    std::vector<DocumentStamp> stamps;
    std::vector<std::pair<std::string, DocumentStamp>> restamped;
    std::size_t corrected = 0;
    for (const auto& key : differing) {
        auto* indexed = indexedKey(key);
        bool readable = true;
        auto document = readDocumentIfReadable(key, readable);
        if (!readable) {
            // Stays unread: its first use reads it again and corrects its row.
            settled = false;
            continue;
        }
        indexed->state = IndexedKey::State::read;
        --unreadCount_;
        if (!document) continue;
        const DocumentStamp actual = stampOf(*document);
        // Same heads: the same document in another file (copied, or put back); only the stamp moves.
        // A row from before stamps were kept has its value from the same writes as its file.
        if (!indexed->stamp || indexed->stamp->heads == actual.heads) {
            restamped.emplace_back(key, actual);
        } else if (auto value = indexedValueOf(*document)) {
            rows.emplace_back(key, std::move(*value));
            stamps.push_back(actual);
            repairedKeys_.push_back(key);
            ++corrected;
        }
        documents_.emplace(key, std::move(document));
    }
    std::size_t added = 0;
    for (const auto& key : unindexed) {
        auto document = readDocumentIfReadable(key, settled);
        if (!document) continue;
        if (auto value = indexedValueOf(*document)) {
            rows.emplace_back(key, std::move(*value));
            stamps.push_back(stampOf(*document));
            repairedKeys_.push_back(key);
            ++added;
        }
        documents_.emplace(key, std::move(document));
    }
    repairedKeys_.insert(repairedKeys_.end(), missing.begin(), missing.end());
    std::sort(repairedKeys_.begin(), repairedKeys_.end());
    try {
        if (!rows.empty() || !missing.empty()) indexManager().writeAll(rows, stamps, missing);
        if (!restamped.empty()) indexManager().updateStamps(restamped);
    } catch (const SQLite::Exception& failure) {
        // A damaged index ends the opening's try, which starts again on a fresh one.
        if (isIndexDamage(failure) || unwrittenRows == UnwrittenRows::thrown) throw;
        log(kTag, std::string("Error writing the rebuilt index rows: ") + failure.what());
        return false;
    } catch (const std::exception& failure) {
        if (unwrittenRows == UnwrittenRows::thrown) throw;
        // Memory holds what the files hold; the next opening finds the same differences.
        log(kTag, std::string("Error writing the rebuilt index rows: ") + failure.what());
        return false;
    }
    if (added + corrected + missing.size() > 0) {
        log(kTag, "Rebuilt the index from the document files: " + countOf(added, "rows added") + ", " +
                      countOf(corrected, "rows corrected") + ", " + countOf(missing.size(), "rows of missing files removed"));
    }
    return settled;
}

std::shared_ptr<Document> Store::readDocumentIfReadable(const std::string& key, bool& settled) {
    try {
        return readDocument(key);
    } catch (const std::exception& failure) {
        logLoadFailure(key, failure.what());
        settled = false;
        return nullptr;
    }
}

void Store::notePendingKeys(const std::vector<std::shared_ptr<Document>>& documents) {
    std::vector<std::string> keys;
    for (const auto& document : documents) {
        const auto* indexed = indexedKey(document->key());
        if (!indexed || indexed->state == IndexedKey::State::deleted) keys.push_back(document->key());
    }
    if (keys.empty()) return;
    try {
        indexManager().notePendingKeys(keys);
    } catch (const std::exception&) {
        // Without the note, a kill before the rows leaves the files to be indexed under the
        // keys their names spell.
    }
}

std::vector<std::string> Store::takeRepairedKeys() { return std::exchange(repairedKeys_, {}); }

std::shared_ptr<Document> Store::readDocument(const std::string& key) {
    const auto file = documentFileURL(key);
    std::error_code error;
    const auto status = hasNul(key) ? fs::file_status(fs::file_type::not_found) : fs::status(file, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("cannot read document file", file, error);
    }
    if (!fs::exists(status)) {
        log(kTag, "Warning: indexed key " + key + " has no document file");
        return nullptr;
    }
    if (!fs::is_regular_file(status)) {
        // A folder or the like in the file's place: damage of the key's own, as a damaged file.
        logLoadFailure(key, "not a regular file: " + file.string());
        return nullptr;
    }
    // A read that fails decides nothing: the error goes to the caller, who leaves the key unread.
    const auto bytes = KeyVersionsOnDisk::readFile(file);
    try {
        return std::make_shared<Document>(key, file, bytes);
    } catch (const std::exception& failure) {
        // A damaged file stays where it is; reads of the key say so, and a write sets it aside.
        logLoadFailure(key, failure.what());
        noteDamageFound(key);
        return nullptr;
    }
}

Store::IndexedKey* Store::indexedKey(const std::string& key) {
    auto found = std::lower_bound(indexedKeys_.begin(), indexedKeys_.end(), key,
                                  [](const IndexedKey& indexed, const std::string& wanted) { return indexed.key < wanted; });
    return found != indexedKeys_.end() && found->key == key ? &*found : nullptr;
}

void Store::loadIfUnread(const std::string& key) {
    const auto* unread = indexedKey(key);
    if (!unread || unread->state != IndexedKey::State::unread) return;
    // Marked read only once its stamp and file were read: a read that fails leaves the key to
    // the next operation, so none takes the key for absent or writes over a file never read.
    const auto recorded =
        unread->stamp ? unread->stamp : onIndex([&](IndexManager& index) { return index.stamp(key); });
    // An index rebuilt meanwhile has read every file already.
    auto* indexed = indexedKey(key);
    if (!indexed || indexed->state != IndexedKey::State::unread) return;
    auto document = readDocument(key);
    indexed->state = IndexedKey::State::read;
    --unreadCount_;
    if (!document) {
        if (damagedKeys_.contains(key)) forgetFileIdentity(key, recorded);
        return;
    }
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
            indexManager().upsert(key, *value, actual);
        } else {
            indexManager().updateStamps({{key, actual}});
        }
    } catch (const std::exception&) {
        // The row stays as it was; the next opening finds the same difference and tries again.
    }
}

DocumentStamp Store::stampOf(const Document& document) const {
    auto stamp = fileStampAt(AT_FDCWD, document.fileURL().c_str()).value_or(DocumentStamp{});
    stamp.heads = headsOf(document);
    return stamp;
}

}  // namespace folivar
