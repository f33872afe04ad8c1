#pragma once

#include "core/storage/Store.h"
#include "platform/ExtendedAttribute.h"

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace folivar::test {

// The store the opening, rebuild and shared-index tests write.
inline const StoreMetadata kWorkStore{"S1", "Work", {}, false, {}, {}};

// A value holding `n` and about 200 bytes of padding.
inline JSONValue paddedValue(int n) { return JSONObject{{"n", n}, {"padding", std::string(200, 'p')}}; }

// A copy of a folder as a backup tool keeping extended attributes makes it (cp -a, rsync -X):
// the files with their key records and objects/ with its generation.
inline void copyWithAttributes(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(from)) {
        const auto copied = to / std::filesystem::relative(entry.path(), from);
        for (const char* attribute : {Document::keyAttributeName, "user.folivar.generation"}) {
            if (auto value = ExtendedAttribute::get(entry.path(), attribute)) ExtendedAttribute{attribute, *value}.setOn(copied);
        }
    }
}

// One store folder and what a test reads of it.
struct StoreUnderTest {
    std::filesystem::path directory;
    StoreMetadata metadata{"S", "S", {}, false, {}, {}};
    std::unique_ptr<Store> store = std::make_unique<Store>(metadata, directory);

    explicit StoreUnderTest(std::filesystem::path folder) : directory(std::move(folder)) {}

    void reopen() {
        store.reset();
        store = std::make_unique<Store>(metadata, directory);
    }
    std::optional<JSONValue> get(const std::string& key) { return runSync(store->get(key)); }
    std::optional<JSONValue> row(const std::string& key) {
        auto found = store->indexManager().get(key);
        if (!found) return std::nullopt;
        return JSONValue::decode(found->data);
    }
    std::filesystem::path file(const std::string& key) const {
        return directory / "objects" / Store::documentFileName(key);
    }
    std::size_t historySize(const std::string& key) { return runSync(store->getHistory(key)).size(); }
    void runIndexSQL(const std::string& sql) {
        SQLite::Database database((directory / "index.sqlite").string(), SQLite::OPEN_READWRITE);
        database.exec(sql);
    }
    // What a reader can see of the key, in one line.
    std::string describe(const std::string& key) {
        auto text = [](const std::optional<JSONValue>& value) { return value ? value->encode() : std::string("none"); };
        return key + ": value " + text(get(key)) + ", row " + text(row(key)) + ", file " +
               (std::filesystem::is_regular_file(file(key)) ? "yes" : "no") + ", history " +
               std::to_string(historySize(key));
    }
};

}  // namespace folivar::test
