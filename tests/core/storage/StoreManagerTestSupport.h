/*
 * Test helpers that look at a store manager from two sides. ManagerFixture gives a test a
 * temporary namespace folder with a manager on it, and its wrappers block on the manager's
 * asynchronous calls through runSync. The checking side goes round the manager: metadata.json is
 * read as a plain file and platform.sqlite through a connection of its own, so stored state can be
 * compared with the manager's answers.
 */
#pragma once

#include "core/storage/StoreManager.h"
#include "platform/Base64.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace folivar::test {

namespace fs = std::filesystem;

inline std::string readText(const fs::path& path) {
    // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
    // string.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline StoreMetadata readMetadata(const fs::path& storeFolder) {
    return StoreMetadata::decode(readText(storeFolder / "metadata.json"));
}

// Every entry under `root` with its size and modification time, to show that nothing changed.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string state = entry.is_directory() ? "dir" : std::to_string(entry.file_size());
        // The time reveals a rewrite that keeps the size, and a directory's own time moves when
        // entries are added or removed in it. Relative keys let snapshots be compared with ==.
        state += "@" + std::to_string(entry.last_write_time().time_since_epoch().count());
        entries[fs::relative(entry.path(), root).string()] = state;
    }
    return entries;
}

inline int countLinesStartingWith(const LogCapture& logs, const std::string& start) {
    // Both iterators must come from one sequence, hence the local copy.
    const auto lines = logs.lines();
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); }));
}

// A namespace folder with its StoreManager.
struct ManagerFixture : ::testing::Test {
    // Members are built in this order and destroyed in reverse: the folder must exist before the
    // manager opens it and outlive it.
    TempDir root;
    fs::path namespaceFolder = root.path();
    std::shared_ptr<StoreManager> manager = std::make_shared<StoreManager>(namespaceFolder);

    fs::path storeFolder(const std::string& id) const { return namespaceFolder / "stores" / id; }
    SQLite::Database database() const {
        // Without OPEN_CREATE a missing database throws instead of being created empty by the
        // check itself.
        return SQLite::Database((namespaceFolder / "platform.sqlite").string(), SQLite::OPEN_READWRITE);
    }
    // The value of one column of a row, as text ("NULL" for NULL, "<none>" without the row).
    std::string column(const std::string& id, const std::string& name) const {
        auto db = database();
        // SQL parameters can stand for values but not for column names, so the name is joined into
        // the text and only the id is bound.
        SQLite::Statement select(db, "SELECT " + name + " FROM stores WHERE id = ?");
        select.bind(1, id);
        if (!select.executeStep()) return "<none>";
        const auto value = select.getColumn(0);
        return value.isNull() ? "NULL" : value.getString();
    }
    std::string decodedTagsColumn(const std::string& id) const {
        const auto bytes = Base64::decode(column(id, "tags"));
        return bytes ? std::string(bytes->begin(), bytes->end()) : "<not base64>";
    }

    StoreMetadata create(const std::string& name, std::set<std::string> tags = {}, bool offline = false) {
        return runSync(manager->createStore(name, std::move(tags), offline));
    }
    std::shared_ptr<Store> get(const std::string& id) { return runSync(manager->getStore(id)); }
    std::vector<StoreMetadata> list() { return runSync(manager->listStores()); }
    std::vector<std::string> listedIds() {
        std::vector<std::string> ids;
        for (const auto& record : list()) ids.push_back(record.id);
        return ids;
    }
    std::optional<JSONValue> valueOf(const std::shared_ptr<Store>& store, const std::string& key) {
        return runSync(store->get(key));
    }
    // Runs the tasks that callbacks left queued on the test thread's context.
    static void drain() {
        auto& context = threadContext();
        // A context that ran out of work stays stopped, and poll would return at once without this
        // restart. The poll then runs what is ready and does not wait for more.
        context.restart();
        context.poll();
    }
};

inline JSONValue metaValue(const std::string& name, const std::vector<std::string>& tags) {
    JSONArray array;
    for (const auto& tag : tags) array.emplace_back(tag);
    return JSONObject{{"name", name}, {"tags", std::move(array)}};
}

}  // namespace folivar::test
