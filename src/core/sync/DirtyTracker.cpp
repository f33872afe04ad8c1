/*
 * Keeps two maps of store id to key set, one for changed documents and one for deleted ones, and
 * mirrors them in a single JSON file. The constructor clears left temporaries, then loads the
 * file; after that the mark methods change only memory and raise isDirty_ when there is something
 * new to write. Saving serializes both maps whole and lowers the flag on success. saveTogether()
 * puts a short wait in front of that save so that several callers share one write.
 */
#include "core/sync/DirtyTracker.h"

#include "core/json/JSONValue.h"
#include "platform/AtomicFile.h"
#include "platform/Error.h"
#include "platform/Log.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

namespace folivar {
namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::filesystem::filesystem_error("Cannot open file", path, std::error_code(errno, std::generic_category()));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A folder opens as a stream on Linux but fails on the first read.
    if (in.bad() || (in.fail() && !in.eof()))
        throw std::filesystem::filesystem_error("Cannot read file", path, std::error_code(EIO, std::generic_category()));
    return bytes;
}

// Being noreturn, this lets decodeKeySets() use each pointer right after its null check.
[[noreturn]] void throwTypeMismatch(const std::string& path, const char* expected) {
    throw JSONDecodingError(JSONDecodingError::Kind::typeMismatch, path,
                            std::string("Expected ") + expected + " at \"" + path + "\"");
}

// One member of the file: an object from store id to an array of keys.
DirtyTracker::KeySets decodeKeySets(const boost::json::object& root, const char* member) {
    // Decoding is strict: a missing member, a store that is not an array or a single key that is
    // not a string throws and so rejects the whole file. An empty object is fine.
    const boost::json::value* value = root.if_contains(member);
    if (!value)
        throw JSONDecodingError(JSONDecodingError::Kind::keyNotFound, member,
                                std::string("No value associated with key \"") + member + "\"");
    const boost::json::object* stores = value->if_object();
    if (!stores) throwTypeMismatch(member, "an object");
    DirtyTracker::KeySets sets;
    for (const auto& [storeId, keys] : *stores) {
        const std::string path = std::string(member) + "." + std::string(storeId);
        const boost::json::array* array = keys.if_array();
        if (!array) throwTypeMismatch(path, "an array");
        // The entry is made before its keys are read, so a store saved with an empty array comes
        // back as an empty set. Repeated keys collapse into one.
        std::set<std::string>& set = sets[std::string(storeId)];
        for (const boost::json::value& key : *array) {
            const boost::json::string* text = key.if_string();
            if (!text) throwTypeMismatch(path, "an array of strings");
            set.emplace(*text);
        }
    }
    return sets;
}

// Stores whose set is empty are written too, as empty arrays, in the shape decodeKeySets() reads
// back.
boost::json::object encodeKeySets(const DirtyTracker::KeySets& sets) {
    boost::json::object object;
    for (const auto& [storeId, keys] : sets) {
        boost::json::array array;
        for (const std::string& key : keys) array.emplace_back(key);
        object[storeId] = std::move(array);
    }
    return object;
}

std::size_t totalKeys(const DirtyTracker::KeySets& sets) {
    std::size_t total = 0;
    for (const auto& [storeId, keys] : sets) total += keys.size();
    return total;
}

std::size_t sizeOf(const DirtyTracker::KeySets& sets, const std::string& storeId) {
    auto found = sets.find(storeId);
    return found == sets.end() ? 0 : found->second.size();
}

}  // namespace

DirtyTracker::DirtyTracker(const std::filesystem::path& directory) : fileURL_(directory / fileName) {
    // A save cut short by a kill leaves its temporary file beside ours; nothing else removes it.
    if (const std::size_t removed = AtomicFile::removeLeftTemporaries(fileURL_); removed > 0) {
        log(kTag, "Removed " + std::to_string(removed) + " temporary files of interrupted saves");
    }
    PersistedState state = loadFromDiskSync(fileURL_);
    dirtyDocs_ = std::move(state.dirtyDocs);
    pendingDeletions_ = std::move(state.pendingDeletions);
}

DirtyTracker::PersistedState DirtyTracker::loadFromDiskSync(const std::filesystem::path& fileURL) {
    // If the existence check itself fails, exists() returns false, so the tracker starts empty
    // instead of the constructor throwing.
    std::error_code ignored;
    if (!std::filesystem::exists(fileURL, ignored)) {
        log(kTag, "No existing state file");
        return {};
    }
    PersistedState state;
    try {
        boost::system::error_code parseError;
        boost::json::value root = boost::json::parse(readFile(fileURL), parseError);
        if (parseError) throw JSONDecodingError::malformedText(parseError.message());
        const boost::json::object* object = root.if_object();
        if (!object) throw JSONDecodingError(JSONDecodingError::Kind::typeMismatch, "", "Expected an object");
        // Both members must decode. When the second one throws, the first, already filled, is
        // discarded too, because the handler returns a new empty state.
        state.dirtyDocs = decodeKeySets(*object, "dirtyDocs");
        state.pendingDeletions = decodeKeySets(*object, "pendingDeletions");
    } catch (const std::exception& error) {
        log(kTag, "Failed to load state: " + errorText(error));
        return {};
    }
    log(kTag, "Loaded state: " + std::to_string(totalKeys(state.dirtyDocs)) + " dirty docs, " +
                  std::to_string(totalKeys(state.pendingDeletions)) + " pending deletions");
    return state;
}

void DirtyTracker::markDirty(const std::string& storeId, const std::string& docId) {
    // The insert reports whether the key was new. Marking "a" twice raises the flag the first time
    // only, so a save in between is not followed by a needless second one.
    if (dirtyDocs_[storeId].insert(docId).second) isDirty_ = true;
    log(kTag, "Marked dirty: " + storeId + "/" + docId);
}

void DirtyTracker::markPendingDeletion(const std::string& storeId, const std::string& docId) {
    bool changed = pendingDeletions_[storeId].insert(docId).second;
    // The key can be in both sets, since markDirty() leaves a pending deletion alone. Delete "a",
    // mark it dirty, delete it again: the insert changes nothing, but the erase removes one key,
    // so the state still has to be saved.
    if (auto dirty = dirtyDocs_.find(storeId); dirty != dirtyDocs_.end()) changed |= dirty->second.erase(docId) > 0;
    if (changed) isDirty_ = true;
    log(kTag, "Marked pending deletion: " + storeId + "/" + docId);
}

void DirtyTracker::markClean(const std::string& storeId, const std::string& docId) {
    auto dirty = dirtyDocs_.find(storeId);
    // The end test must come first, as it guards the dereference. A key that is not there returns
    // early, leaving the flag as it was.
    if (dirty == dirtyDocs_.end() || dirty->second.erase(docId) == 0) return;
    isDirty_ = true;
    log(kTag, "Marked clean: " + storeId + "/" + docId);
}

void DirtyTracker::markDeletionConfirmed(const std::string& storeId, const std::string& docId) {
    auto pending = pendingDeletions_.find(storeId);
    if (pending == pendingDeletions_.end() || pending->second.erase(docId) == 0) return;
    isDirty_ = true;
    log(kTag, "Deletion confirmed: " + storeId + "/" + docId);
}

void DirtyTracker::markAllClean(const std::string& storeId) {
    if (auto dirty = dirtyDocs_.find(storeId); dirty != dirtyDocs_.end()) {
        dirty->second.clear();
        isDirty_ = true;
        log(kTag, "Marked all clean for store: " + storeId);
    }
    // Pending deletions go as well, so after this call the store has no unsynced work of either
    // kind.
    if (auto pending = pendingDeletions_.find(storeId); pending != pendingDeletions_.end()) {
        pending->second.clear();
        isDirty_ = true;
    }
}

std::set<std::string> DirtyTracker::getDirtyDocs(const std::string& storeId) const {
    auto found = dirtyDocs_.find(storeId);
    return found == dirtyDocs_.end() ? std::set<std::string>{} : found->second;
}

std::set<std::string> DirtyTracker::getPendingDeletions(const std::string& storeId) const {
    auto found = pendingDeletions_.find(storeId);
    return found == pendingDeletions_.end() ? std::set<std::string>{} : found->second;
}

std::set<std::string> DirtyTracker::getDirtyStores() const {
    std::set<std::string> stores;
    // Emptied entries stay in the maps, so presence alone says nothing; only a non-empty set
    // counts. A store found in both maps is inserted once.
    for (const KeySets* sets : {&dirtyDocs_, &pendingDeletions_})
        for (const auto& [storeId, keys] : *sets)
            if (!keys.empty()) stores.insert(storeId);
    return stores;
}

bool DirtyTracker::hasPendingChanges() const { return !getDirtyStores().empty(); }

std::size_t DirtyTracker::getDirtyCount(const std::string& storeId) const {
    // A key that is both dirty and pending deletion counts twice: one dirty key "a" plus a pending
    // deletion of "a" gives 2.
    return sizeOf(dirtyDocs_, storeId) + sizeOf(pendingDeletions_, storeId);
}

void DirtyTracker::saveIfNeeded() {
    if (isDirty_ && saveToDisk()) isDirty_ = false;
}

struct DirtyTracker::PendingSave {
    // Made by the first caller that waits; cancelled once the save has run.
    std::optional<asio::steady_timer> saved;
};

// With callers A, B and C queued together, A creates the pending save and posts itself behind the
// others. B finds it and makes the timer, C waits on the same timer, then A resumes, writes once
// and wakes both. The tracker must outlive A's wait, because A uses its members afterwards.
Task<void> DirtyTracker::saveTogether() {
    auto executor = co_await asio::this_coro::executor;
    // The local shared pointer keeps the timer alive while this caller waits, as the member is
    // reset before the save runs.
    if (auto pending = pendingSave_) {
        // An expiry at the maximum time point is never reached in practice, so it is the cancel
        // after the save that ends the wait.
        if (!pending->saved) pending->saved.emplace(executor, asio::steady_timer::time_point::max());
        boost::system::error_code cancelled;
        // Cancelling completes the wait with an error code. Redirecting it into a variable keeps
        // it from being thrown at a caller whose save has run normally.
        auto untilSaved = asio::redirect_error(asio::use_awaitable, cancelled);
        co_await pending->saved->async_wait(untilSaved);
        co_return;
    }
    auto pending = std::make_shared<PendingSave>();
    pendingSave_ = pending;
    // The callers already queued on the executor mark their keys meanwhile and wait for this save.
    co_await asio::post(executor, asio::use_awaitable);
    // Cleared before saving, with no wait in between: a caller arriving later starts a save of its
    // own instead of joining one that may lack its keys.
    pendingSave_.reset();
    saveIfNeeded();
    // Runs whether or not the write succeeded, since saveIfNeeded() does not report failure;
    // otherwise the waiting callers would hang.
    if (pending->saved) pending->saved->cancel();
}

bool DirtyTracker::saveToDisk() {
    try {
        // The state is built from both maps in full, not from the changes since the last save.
        // Failures while building or writing it end up in the same handler, and the false result
        // keeps isDirty_ set.
        boost::json::object state;
        state["dirtyDocs"] = encodeKeySets(dirtyDocs_);
        state["pendingDeletions"] = encodeKeySets(pendingDeletions_);
        AtomicFile::writeOwned(fileURL_, boost::json::serialize(state));
    } catch (const std::exception& error) {
        log(kTag, "Failed to save state: " + errorText(error));
        return false;
    }
    log(kTag, "Saved state");
    return true;
}

}  // namespace folivar
