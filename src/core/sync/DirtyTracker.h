#pragma once

#include "platform/Executor.h"

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace folivar {

// The record of unsynced work of one namespace: per store, the document keys changed here and
// not yet confirmed by the relay, and the keys deleted here whose deletion the relay has not
// confirmed. Kept in memory and in "<namespace folder>/dirty-tracker.json", so work done
// offline or not acknowledged before the program ended is pushed again after a reconnect.
//
// An actor of the sync engine on the core executor. No operation waits on anything, so each
// runs whole; they are plain calls. The state reaches the file only through saveIfNeeded(),
// which replaces the file atomically: a crash leaves the old or the new state, never a mix.
// Each tracker assumes it is the only writer of its file.
//
// isDirty: false after loading; set by a markDirty / markPendingDeletion that changed a set, by
// every markAllClean and by a markClean / markDeletionConfirmed that removed a key; cleared only
// by a save that succeeded. So marking a key that is already marked asks for no save. A store's
// entry, once made, is never removed (marking clean only empties it).
class DirtyTracker {
public:
    // The tag of its log lines.
    static constexpr const char* kTag = "DirtyTracker";

    using KeySets = std::map<std::string, std::set<std::string>>;

    static constexpr const char* fileName = "dirty-tracker.json";

    // Loads the state from the folder's file; never fails (an absent, unreadable or
    // undecodable file gives an empty state, each with its log line).
    explicit DirtyTracker(const std::filesystem::path& directory);

    const KeySets& dirtyDocs() const { return dirtyDocs_; }
    const KeySets& pendingDeletions() const { return pendingDeletions_; }
    bool isDirty() const { return isDirty_; }
    const std::filesystem::path& fileURL() const { return fileURL_; }

    // Leaves a pending deletion of the same key as it is.
    void markDirty(const std::string& storeId, const std::string& docId);
    // Also drops the key from the store's dirty set.
    void markPendingDeletion(const std::string& storeId, const std::string& docId);
    // No effect (and no log line) when the key is not in the set.
    void markClean(const std::string& storeId, const std::string& docId);
    void markDeletionConfirmed(const std::string& storeId, const std::string& docId);
    void markAllClean(const std::string& storeId);

    // The store's set; empty for a store without an entry.
    std::set<std::string> getDirtyDocs(const std::string& storeId) const;
    std::set<std::string> getPendingDeletions(const std::string& storeId) const;
    // Stores with a non-empty dirty or pending-deletion set, each once.
    std::set<std::string> getDirtyStores() const;
    bool hasPendingChanges() const;
    // Dirty keys plus pending deletions of the store.
    std::size_t getDirtyCount(const std::string& storeId) const;

    // Writes the state when it changed since the last successful save. A failed write is
    // logged and leaves isDirty set, so the next call tries again.
    void saveIfNeeded();
    // saveIfNeeded() once for all the callers queued on the executor together: the first lets
    // the others run up to here, marking their keys, then saves. Every caller returns after that
    // save, so what it marked before the call is on disk unless the save failed (logged).
    Task<void> saveTogether();

private:
    struct PersistedState {
        KeySets dirtyDocs;
        KeySets pendingDeletions;
    };

    static PersistedState loadFromDiskSync(const std::filesystem::path& fileURL);
    bool saveToDisk();

    struct PendingSave;

    KeySets dirtyDocs_;
    KeySets pendingDeletions_;
    std::filesystem::path fileURL_;
    bool isDirty_ = false;
    // The save the next saveTogether() callers wait for; none once it has started.
    std::shared_ptr<PendingSave> pendingSave_;
};

}  // namespace folivar
