#pragma once

#include "crdt/Bytes.h"
#include "crdt/encoding/ColumnSpec.h"
#include "crdt/encoding/Writer.h"

#include <future>
#include <vector>

namespace crdt {

// Collects the columns of a chunk and writes their metadata block and data the way other
// implementations do: columns with no data are left out, the rest are listed in ascending
// order of specification, and (for document chunks) each column of at least
// kDeflateThreshold bytes is stored raw-DEFLATE-compressed with the deflate bit set.
// Metadata and data are written separately because a document puts both metadata blocks
// before both data blocks. Large columns are compressed on threads of their own while the
// caller goes on encoding, since compression was half of saving a long text; the bytes written are
// the same as compressing one after another.
class ColumnSetEncoder {
public:
    enum class Deflate { Never, LargeColumns };

    explicit ColumnSetEncoder(Deflate deflate = Deflate::Never) : deflate_(deflate) {}

    // `spec` without the deflate bit; each specification at most once.
    void add(ColumnSpec spec, Bytes data);
    // Takes over the columns `other` collected (each specification still at most once), so
    // groups of columns can be encoded apart, on threads, into encoders of their own.
    void takeColumns(ColumnSetEncoder&& other);

    void writeMetadata(Writer& writer);
    void writeData(Writer& writer);
    std::size_t columnCount() const { return columns_.size(); }

private:
    struct Column {
        ColumnSpec spec;
        Bytes data;
        std::future<Bytes> compressed;  // while a thread compresses `data`'s replacement
    };
    // Where a column of normalized `spec` goes in columns_; throws if one is there already.
    std::vector<Column>::iterator placeFor(ColumnSpec spec);
    void waitForCompression();

    Deflate deflate_;
    std::vector<Column> columns_;
};

}  // namespace crdt
