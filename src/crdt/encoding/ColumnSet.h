#pragma once

#include "crdt/Bytes.h"
#include "crdt/encoding/ColumnSpec.h"
#include "crdt/encoding/Limits.h"
#include "crdt/encoding/Reader.h"

#include <cstdint>
#include <span>
#include <vector>

namespace crdt {

// The columns of a change or document chunk, read from the column metadata block
// (uLEB count, then a uLEB u32 specification and a uLEB length per column) and the data that
// follows it. Metadata must be in ascending order of normalized specification (a repeated
// specification is tolerated and the later column wins, as elsewhere); a raw value column
// must directly follow the metadata column with its id. Columns with ids we do not know are
// kept and simply never asked for. Deflated columns are inflated when the chunk kind allows
// them (documents) and rejected otherwise (changes).
//
// Views returned point into the input or into buffers this set owns; the set is move-only so
// those stay valid.
class ColumnSet {
public:
    struct Info {
        ColumnSpec spec;  // as stored, deflate bit included
        std::uint64_t length;
    };
    struct Column {
        ColumnSpec spec;  // normalized
        ByteView data;    // inflated
    };
    enum class Deflate { Reject, Allow };

    ColumnSet() = default;
    ColumnSet(ColumnSet&&) = default;
    ColumnSet& operator=(ColumnSet&&) = default;
    ColumnSet(const ColumnSet&) = delete;
    ColumnSet& operator=(const ColumnSet&) = delete;

    static std::vector<Info> readMetadata(Reader& reader);
    // Takes each column's bytes from `reader`, in metadata order.
    static ColumnSet readData(Reader& reader, std::span<const Info> metadata, Deflate deflate,
                              std::size_t maxInflated = kMaxInflatedSize);
    // Metadata directly followed by data, as in change chunks.
    static ColumnSet read(Reader& reader, Deflate deflate) {
        std::vector<Info> metadata = readMetadata(reader);
        return readData(reader, metadata, deflate);
    }

    // The column's data, looked up by normalized specification; empty when absent.
    ByteView get(ColumnSpec spec) const;
    bool has(ColumnSpec spec) const;
    const std::vector<Column>& columns() const { return columns_; }

private:
    std::vector<Column> columns_;
    std::vector<Bytes> inflated_;
};

}  // namespace crdt
