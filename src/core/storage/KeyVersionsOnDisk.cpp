/*
 * Reduces the files found for each document to one version under its name. settle() reads the
 * leftovers, assigns each to a document file through ownerOf(), builds the containment table for
 * KeyRecovery::decide() and lets carryOut() do the renames and removals. Contents and attributes
 * are read by path under objects_, while entries are moved and removed relative to the descriptor
 * folder_, so both must name the same folder. The documents map follows what happens to a file in
 * place. A false result means that something stayed undecided or undone.
 */
#include "core/storage/KeyVersionsOnDisk.h"

#include "core/storage/Document.h"
#include "core/storage/Store.h"
#include "platform/ExtendedAttribute.h"
#include "platform/Log.h"
#include "platform/Sha256.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace folivar {

namespace fs = std::filesystem;

namespace {

// Two entries with the same inode number in this folder are hard links to one file. A symbolic
// link is not followed, so it never passes for the file it points to.
std::optional<std::uint64_t> inodeOfEntry(int folder, const std::string& name) {
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(status.st_ino);
}

// A C string ends at its first NUL, so a key with one cannot reach the file calls whole.
bool hasNulCharacter(const std::string& key) { return key.find('\0') != std::string::npos; }

// Whether every head of `part` is in the history of `whole`.
bool holdsEveryHead(const Document& whole, const Document& part) {
    // A document without heads is held by any other, as the loop then has nothing to check.
    for (const auto& head : part.doc().heads()) {
        if (!whole.doc().hasChange(head)) return false;
    }
    return true;
}

}  // namespace

// One version of a document file found on disk, read when it reads.
struct KeyVersionsOnDisk::Found {
    std::string entry;  // its name in objects/
    KeyRecovery::Version version;
    std::unique_ptr<Document> document;
    bool readFailed = false;  // the file could not be read: nothing is decided about it

    // Ends in one of three states: readFailed when the bytes could not be had, no document and
    // readable false when they do not load, or a document with its heads. Only the first puts off
    // the decision; a damaged file is still decided on.
    Found(const fs::path& objects, std::string name, KeyRecovery::Version::Place place)
        : entry(std::move(name)), version{place, false, {}, false, false} {
        const auto file = objects / entry;
        crdt::Bytes bytes;
        try {
            bytes = readFile(file);
        } catch (const std::exception&) {
            readFailed = true;
            return;
        }
        try {
            // The entry's name serves as the key here, because only the change history of this
            // object is used.
            document = std::make_unique<Document>(entry, file, bytes);
        } catch (const std::exception&) {
            // Not a document: it holds no version to keep.
            return;
        }
        std::vector<std::string> heads;
        for (const auto& head : document->doc().heads()) heads.push_back(head.hex());
        // Joined into one string, the heads can be compared directly with those of a row and with
        // the noted refused ones.
        version.heads = DocumentStamp::joinHeads(heads);
        // An empty file loads as a document without changes: no version either, unless in place.
        version.readable = place == KeyRecovery::Version::Place::inPlace || !heads.empty();
    }
};

crdt::Bytes KeyVersionsOnDisk::readFile(const fs::path& path) {
    // file_size also refuses what is not a regular file (a folder in the file's place).
    crdt::Bytes bytes(fs::file_size(path));
    // The file must still have the size measured above. If 100 bytes were measured, a file now
    // holding 80 fails the read, and one holding 120 leaves a byte for peek() to find; both throw.
    // An empty file passes and gives no bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())) ||
        in.peek() != std::ifstream::traits_type::eof()) {
        throw fs::filesystem_error("cannot read document file", path, std::make_error_code(std::errc::io_error));
    }
    return bytes;
}

std::optional<std::string> KeyVersionsOnDisk::moveAside(int folder, const std::string& entry, std::string_view prefix,
                                                        const std::string& fileName) {
    // The new name depends on the document file's name, not on the entry moved, so everything set
    // aside for one document under one prefix shares the same 32 hexadecimal digits and differs in
    // the final number.
    const auto digest = Sha256::hex(fileName).substr(0, 32);
    for (int attempt = 1; attempt < 1000; ++attempt) {
        std::string name = std::string(prefix) + digest + "-" + std::to_string(attempt);
        // RENAME_NOREPLACE makes the check and the move one step, so a file set aside earlier is
        // never overwritten: if "-1" exists, "-2" is tried. Any error but EEXIST would meet the
        // next name as well, so it ends the search.
        if (::renameat2(folder, entry.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return name;
        if (errno != EEXIST) break;
    }
    return std::nullopt;
}

// All leftovers get their owner before the first file is moved, since ownerOf() relies on the
// names and inodes as found. After that each document is settled on its own, and a failure with
// one does not stop the others.
bool KeyVersionsOnDisk::settle(std::unordered_map<std::string, bool>& documents, const std::vector<std::string>& leftovers,
                               const std::vector<Row>& rows, const std::vector<std::pair<std::string, std::string>>& refused,
                               bool rowsTrusted) {
    for (const auto& row : rows) {
        if (hasNulCharacter(row.first)) continue;
        const auto name = Store::documentFileName(row.first);
        // rowOf_ keeps pointers into the caller's rows, so that vector must stay alive and
        // unchanged while the map is used. If two keys give the same file name, the first row
        // stays.
        rowOf_.emplace(name, &row);
        fileOfSetAside_.emplace(Store::setAsideFileName(name), name);
    }
    std::unordered_map<std::string, std::set<std::string>> refusedHeads;
    for (const auto& [name, heads] : refused) refusedHeads[name].insert(heads);

    std::map<std::string, std::vector<Found>> versionsOf;
    std::vector<Found> unowned;
    for (const auto& entry : leftovers) {
        const auto place = entry.starts_with(setAsidePrefix) ? KeyRecovery::Version::Place::deleted
                                                              : KeyRecovery::Version::Place::kept;
        Found found(objects_, entry, place);
        if (auto owner = ownerOf(found, documents)) {
            versionsOf[*owner].push_back(std::move(found));
        } else {
            unowned.push_back(std::move(found));
        }
    }
    // A refused file in place needs a decision even when it has no leftovers. The bare lookup
    // creates its empty list, which the loop below fills with the file in place.
    for (const auto& [name, heads] : refusedHeads) {
        if (documents.contains(name)) versionsOf[name];
    }

    bool settled = true;
    for (auto& [name, versions] : versionsOf) {
        if (const auto inPlace = documents.contains(name) ? inodeOfEntry(folder_, name) : std::nullopt) {
            // Compared before the file in place joins the list, so only leftovers can be marked as
            // its links.
            for (auto& found : versions) found.version.sameFileAsInPlace = inodeOfEntry(folder_, found.entry) == inPlace;
            versions.insert(versions.begin(), Found(objects_, name, KeyRecovery::Version::Place::inPlace));
        }
        if (std::any_of(versions.begin(), versions.end(), [](const Found& found) { return found.readFailed; })) {
            // Decided at the next opening, once every version reads.
            settled = false;
            continue;
        }
        KeyRecovery::Found input;
        input.rowsTrusted = rowsTrusted;
        if (auto row = rowOf_.find(name); row != rowOf_.end() && row->second->second) input.rowHeads = row->second->second->heads;
        const auto noted = refusedHeads.find(name);
        for (auto& found : versions) {
            // An unreadable version has no heads to look up, so it counts as damaged and never as
            // refused.
            found.version.refused = found.version.readable && noted != refusedHeads.end() &&
                                    noted->second.contains(found.version.heads);
            // Versions and table rows are added in the order of the list, because carryOut()
            // matches the returned actions to the files by index.
            input.versions.push_back(found.version);
            input.contains.emplace_back();
            for (const auto& other : versions) {
                input.contains.back().push_back(found.document && other.document &&
                                                holdsEveryHead(*found.document, *other.document));
            }
        }
        // carryOut() stands before the && so that it still runs after an earlier document has
        // failed.
        settled = carryOut(name, versions, KeyRecovery::decide(input), documents) && settled;
    }
    // A leftover of no known file is a version alone: an unfinished write's file not yet given
    // its key, say.
    for (auto& found : unowned) {
        if (found.readFailed) {
            settled = false;
            continue;
        }
        KeyRecovery::Found input;
        input.rowsTrusted = rowsTrusted;
        input.versions.push_back(found.version);
        input.contains = {{true}};
        std::vector<Found> alone;
        alone.push_back(std::move(found));
        // The entry's own name stands in for the document's. With no row and nothing in place,
        // decide() never returns putInPlace here: trusted rows lead to removal, and untrusted ones
        // keep a readable version aside.
        settled = carryOut(alone.front().entry, alone, KeyRecovery::decide(input), documents) && settled;
    }
    if (removedTemporaries_ > 0) {
        log(Store::kTag, "Removed " + std::to_string(removedTemporaries_) + " temporary files of interrupted writes");
    }
    // Renames and removals are sure to survive a power loss only once the folder itself is synced,
    // so a failed sync counts as not settled.
    if ((!versionsOf.empty() || !unowned.empty()) && ::fsync(folder_) != 0) settled = false;
    return settled;
}

// Tries the evidence in turn: the recorded key, the name a deletion gives its file, a row with the
// same heads, and a shared inode. Nothing is returned when none of them fits.
std::optional<std::string> KeyVersionsOnDisk::ownerOf(const Found& leftover,
                                                      const std::unordered_map<std::string, bool>& documents) {
    const bool deletion = leftover.version.place == KeyRecovery::Version::Place::deleted;
    // The key the file records (a kept link shares the inode, a copy takes the attributes).
    if (auto key = ExtendedAttribute::get(objects_ / leftover.entry, Document::keyAttributeName); key && !hasNulCharacter(*key)) {
        const auto name = Store::documentFileName(*key);
        // A deletion's file is accepted by its recorded key only if that key leads back to this
        // very entry name; otherwise the next evidence is tried.
        if (!deletion || Store::setAsideFileName(name) == leftover.entry) return name;
    }
    if (auto named = fileOfSetAside_.find(leftover.entry); deletion && named != fileOfSetAside_.end()) return named->second;
    // A readable leftover has at least one head, so an empty document cannot match a row by
    // accident.
    if (leftover.version.readable) {
        for (const auto& [name, row] : rowOf_) {
            if (row->second && row->second->heads == leftover.version.heads) return name;
        }
    }
    // A link made where files carry no key.
    if (documentOfInode_.empty()) {
        // Filled on first need and reused for later leftovers, which saves looking up every
        // document file again for each one.
        for (const auto& [name, claimed] : documents) {
            if (auto inode = inodeOfEntry(folder_, name)) documentOfInode_.emplace(*inode, name);
        }
    }
    if (const auto inode = inodeOfEntry(folder_, leftover.entry)) {
        if (auto same = documentOfInode_.find(*inode); same != documentOfInode_.end()) return same->second;
    }
    return std::nullopt;
}

// Works in a fixed order: the file in place, then the value's rename, then the other leftovers. A
// failure in the first two steps returns at once, with the leftovers still on disk for another
// attempt.
bool KeyVersionsOnDisk::carryOut(const std::string& name, const std::vector<Found>& versions,
                                 const std::vector<KeyRecovery::Action>& actions,
                                 std::unordered_map<std::string, bool>& documents) {
    using Action = KeyRecovery::Action;
    using Place = KeyRecovery::Version::Place;
    const auto row = rowOf_.find(name);
    // The key is used only in log lines; without a row the file name takes its place.
    const std::string key = row != rowOf_.end() ? row->second->first : name;
    const auto value = std::find(actions.begin(), actions.end(), Action::putInPlace);
    // The file in place goes first, aside or removed; a value replacing it does so by its rename,
    // so no crash between the two loses both.
    for (std::size_t i = 0; i < versions.size(); ++i) {
        if (versions[i].version.place != Place::inPlace || actions[i] == Action::keep) continue;
        if (actions[i] == Action::keepAside) {
            const bool damaged = !versions[i].version.readable;
            const auto kept = moveAside(folder_, name, damaged ? damagedPrefix : keptPrefix, name);
            if (!kept) return false;
            log(Store::kTag, damaged ? "Set aside the damaged document file of " + key + " as " + *kept
                                     : "Kept the document file of " + key + ", refused over its acknowledged history, aside as " + *kept);
            // If a value follows, its rename below enters the name again; otherwise the document
            // is absent from now on.
            documents.erase(name);
        } else if (value == actions.end()) {
            // A refused file with nothing to take its place (a new key's).
            if (::unlinkat(folder_, name.c_str(), 0) != 0) {
                // The refused file is still under its name, so its heads are noted and the
                // document stays listed.
                refusedLeft_[name] = versions[i].version.heads;
                documents[name] = true;
                return false;
            }
            documents.erase(name);
            log(Store::kTag, "Removed the document file " + name + ", whose write was refused");
        }
    }
    if (value != actions.end()) {
        const auto& from = versions[static_cast<std::size_t>(value - actions.begin())];
        // Replaces a file still in place in one step. The source is never a link to that same
        // file, for which a rename would do nothing: decide() has marked such links for removal.
        if (::renameat(folder_, from.entry.c_str(), folder_, name.c_str()) != 0) return false;
        // An entry already in the map keeps its flag; only a name that was absent is added with
        // false.
        documents.try_emplace(name, false);
        log(Store::kTag, "Restored the document file of " + key +
                             (from.version.place == Place::deleted ? ", whose deletion did not complete"
                                                                   : ", whose write did not complete"));
    }
    bool settled = true;
    // Superseded versions are removed only now, when the value is under its name. One failure is
    // remembered, but the remaining entries are still handled.
    for (std::size_t i = 0; i < versions.size(); ++i) {
        const auto& entry = versions[i].entry;
        if (versions[i].version.place == Place::inPlace || actions[i] == Action::putInPlace) continue;
        if (actions[i] == Action::remove) {
            settled = removeEntry(entry) && settled;
        } else if (auto kept = moveAside(folder_, entry, keptPrefix, name)) {
            log(Store::kTag, "Kept " + entry + " aside as " + *kept +
                                 (entry == name ? ": a document of no known key"
                                                : ": it cannot be told older than the document file of " + key));
        } else {
            settled = false;
        }
    }
    return settled;
}

bool KeyVersionsOnDisk::removeEntry(const std::string& entry) {
    if (::unlinkat(folder_, entry.c_str(), 0) != 0) return false;
    // Only counted here, so that settle() logs one line for all of them.
    if (entry.starts_with(temporaryPrefix)) ++removedTemporaries_;
    return true;
}

}  // namespace folivar
