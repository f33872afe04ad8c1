#include "core/storage/Store.h"

#include "platform/AtomicFile.h"
#include "platform/Log.h"

#include <boost/json.hpp>

#include <fstream>
#include <iterator>

// A key whose document file is damaged heals from the store's peers, and a value written here
// over a history that is missing here is written again on top of that history once it arrives.

namespace folivar {

namespace fs = std::filesystem;

void Store::noteDamageFound(const std::string& key) {
    damagedKeys_.insert(key);
    if (!onDamageFound_) return;
    // The callback may be replaced while it runs; call a copy.
    auto callback = onDamageFound_;
    callback(key);
}

void Store::forgetFileIdentity(const std::string& key, const std::optional<DocumentStamp>& recorded) {
    // A file damaged in place keeps its inode, which is all the heads map looks at before it
    // offers a row's heads: without this, the next session would offer them again and the
    // peers, holding the same heads, would never send the key.
    if (!recorded || recorded->fileId == 0) return;
    try {
        onIndex([&](IndexManager& index) { index.updateStamps({{key, DocumentStamp{recorded->heads, 0, 0, 0}}}); });
    } catch (const std::exception&) {
        // The next session offers the row's heads until it reads the key again.
    }
}

std::set<std::string>& Store::rewriteOnMergeKeys() {
    if (rewriteOnMerge_) return *rewriteOnMerge_;
    rewriteOnMerge_.emplace();
    const fs::path file = directory_ / rewriteOnMergeFileName;
    AtomicFile::removeLeftTemporaries(file);
    std::ifstream in(file, std::ios::binary);
    if (!in) return *rewriteOnMerge_;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        const boost::json::value keys = boost::json::parse(text);
        for (const auto& key : keys.as_array()) rewriteOnMerge_->emplace(key.as_string());
    } catch (const std::exception& failure) {
        log(kTag, "Error reading " + std::string(rewriteOnMergeFileName) + ": " + failure.what());
    }
    return *rewriteOnMerge_;
}

void Store::saveRewriteOnMergeKeys() {
    boost::json::array keys;
    for (const auto& key : rewriteOnMergeKeys()) keys.emplace_back(key);
    AtomicFile::writeOwned(directory_ / rewriteOnMergeFileName, boost::json::serialize(keys));
}

void Store::noteRewriteOnMerge(const std::string& key) {
    if (!rewriteOnMergeKeys().insert(key).second) return;
    try {
        saveRewriteOnMergeKeys();
    } catch (...) {
        rewriteOnMerge_->erase(key);
        throw;
    }
}

void Store::forgetRewriteOnMerge(const std::vector<std::string>& keys) {
    for (const auto& key : keys) rewriteOnMergeKeys().erase(key);
    try {
        saveRewriteOnMergeKeys();
    } catch (const std::exception& failure) {
        // Kept in the file: a later merge that changes the key writes this value again.
        log(kTag, std::string("Error saving ") + rewriteOnMergeFileName + ": " + failure.what());
    }
}

void Store::notePeersHold(const std::vector<std::string>& keys) {
    std::vector<std::string> noted;
    for (const auto& key : keys) {
        if (rewriteOnMergeKeys().contains(key)) noted.push_back(key);
    }
    if (!noted.empty()) forgetRewriteOnMerge(noted);
}

Task<std::vector<std::string>> Store::rewriteLocalValues(const std::vector<std::shared_ptr<Document>>& changed,
                                                         const std::map<std::string, std::optional<JSONValue>>& localValues) {
    std::vector<std::string> rewritten;
    for (const auto& document : changed) {
        const auto local = localValues.find(document->key());
        if (local == localValues.end() || !local->second || document->value() == local->second) continue;
        // A new change on top of the merged heads: it follows every operation of both
        // histories, so every device that merges it takes this value.
        try {
            co_await document->setValue(*local->second);
        } catch (const std::exception& failure) {
            log(kTag, "Error writing the value of " + document->key() + " again: " + failure.what());
            continue;
        }
        log(kTag, "Wrote the value of " + document->key() + " again over the history its peers had of it");
        rewritten.push_back(document->key());
    }
    co_return rewritten;
}

}  // namespace folivar
