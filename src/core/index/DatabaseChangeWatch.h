#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <array>
#include <cstdint>

namespace folivar {

// Tells a connection whether another connection, in this process or another, may have committed
// to its database since the last look (the connection's own commits may show too; its owner
// counts those itself). Used on the core executor by the connection's owner (the registry and
// each store's index).
//
// For a database in write-ahead-log mode it compares the header of the shared wal-index (the
// "-shm" file that every connection maps and rewrites on each commit and each restart of the
// log; its layout is part of SQLite's documented file format), which costs a few loads from
// shared memory. Otherwise it asks PRAGMA data_version, which takes and drops file locks. It may
// report a change that did not happen (a header read while a writer updates it), never miss one.
class DatabaseChangeWatch {
public:
    // The connection must outlive the watch. Takes the first reading.
    explicit DatabaseChangeWatch(SQLite::Database& database);

    DatabaseChangeWatch(const DatabaseChangeWatch&) = delete;
    DatabaseChangeWatch& operator=(const DatabaseChangeWatch&) = delete;

    // Whether the database may have changed since the previous call (or the construction).
    bool changedSinceLastLook();

private:
    // The two copies of the wal-index header, as SQLite writes them one after the other.
    static constexpr std::size_t kHeaderBytes = 96;
    using Header = std::array<std::uint8_t, kHeaderBytes>;

    void mapWalIndex(SQLite::Database& database);
    Header readHeader() const;
    std::int64_t readDataVersion();

    const volatile std::uint8_t* walIndex_ = nullptr;
    Header lastHeader_{};
    SQLite::Statement dataVersion_;
    std::int64_t lastDataVersion_ = -1;
};

}  // namespace folivar
