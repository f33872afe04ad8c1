#pragma once

#include "support/FileBytes.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <filesystem>

namespace folivar::test {

// Overwrites whole pages of a store's index from `firstPage` (counted from 1) to `lastPage`,
// leaving its header page alone.
inline void damagePages(const std::filesystem::path& store, int firstPage, int lastPage) {
    auto bytes = readFileBytes(store / "index.sqlite");
    const std::size_t pageSize = (std::size_t{bytes.at(16)} << 8) | bytes.at(17);
    for (std::size_t at = (firstPage - 1) * pageSize; at < lastPage * pageSize && at < bytes.size(); ++at) {
        bytes[at] = static_cast<std::uint8_t>(0x5A ^ at);
    }
    writeFileBytes(store / "index.sqlite", bytes);
}

// The first page of the table in a store's index, or 0 without one.
inline int rootPageOf(const std::filesystem::path& store, const char* table) {
    SQLite::Database database((store / "index.sqlite").string(), SQLite::OPEN_READONLY);
    SQLite::Statement select(database, "SELECT rootpage FROM sqlite_master WHERE name = ?");
    select.bind(1, table);
    return select.executeStep() ? select.getColumn(0).getInt() : 0;
}

}  // namespace folivar::test
