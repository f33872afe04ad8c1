/*
 * Reads a set of columns in two steps: readMetadata takes the list of specs and lengths and checks
 * its order, then readData cuts the data that follows into one view per entry, inflating where the
 * spec says so. The metadata passed to readData must match the reader's position, as lengths are
 * all that separates the columns. Specs are stored normalized, and get and has normalize theirs to
 * match.
 */
#include "crdt/encoding/ColumnSet.h"

#include "crdt/CrdtError.h"
#include "crdt/encoding/Deflate.h"

namespace crdt {
namespace {

// Checks a spec against the entries accepted so far. Equal neighbours pass, as only a smaller spec
// is refused. A Value column must come directly after a ValueMetadata column with the same id.
void checkOrder(const std::vector<ColumnSet::Info>& metadata, ColumnSpec spec) {
    if (metadata.empty()) {
        if (spec.type() == ColumnType::Value) throw CrdtError("raw value column without metadata column");
        return;
    }
    ColumnSpec previous = metadata.back().spec.normalized();
    if (spec.normalized() < previous) throw CrdtError("columns are not in ascending order");
    bool followsMetadata = previous.type() == ColumnType::ValueMetadata && previous.id() == spec.id();
    if (spec.type() == ColumnType::Value && !followsMetadata) {
        throw CrdtError("raw value column without metadata column");
    }
}

}  // namespace

std::vector<ColumnSet::Info> ColumnSet::readMetadata(Reader& reader) {
    std::uint64_t count = reader.readUleb();
    // Each entry takes at least two bytes, which bounds the count by the input.
    if (count > reader.remaining() / 2) throw CrdtError("column count exceeds the data");
    std::vector<Info> metadata;
    metadata.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        ColumnSpec spec = ColumnSpec::fromRaw(reader.readUleb32());
        std::uint64_t length = reader.readUleb();
        checkOrder(metadata, spec);
        metadata.push_back({spec, length});
    }
    return metadata;
}

ColumnSet ColumnSet::readData(Reader& reader, std::span<const Info> metadata, Deflate deflate,
                              std::size_t maxInflated) {
    ColumnSet set;
    set.columns_.reserve(metadata.size());
    // One limit shared by all columns: with 100 allowed and a first column of 60, the next may
    // inflate to 40 at most.
    std::size_t budget = maxInflated;
    for (const Info& info : metadata) {
        ByteView data = reader.readBytes(info.length);
        if (info.spec.deflated()) {
            if (deflate == Deflate::Reject) throw CrdtError("change contains compressed columns");
            Bytes inflated = inflateRaw(data, budget);
            budget -= inflated.size();
            set.inflated_.push_back(std::move(inflated));
            // Views the stored buffer, not the local one that was moved from. The view depends on
            // that buffer staying in place while inflated_ grows.
            data = set.inflated_.back();
        }
        set.columns_.push_back({info.spec.normalized(), data});
    }
    return set;
}

// Searches from the back, so the last of several equal columns wins. A missing column gives an
// empty view, just as an empty one does; has() tells them apart.
ByteView ColumnSet::get(ColumnSpec spec) const {
    ColumnSpec wanted = spec.normalized();
    for (auto it = columns_.rbegin(); it != columns_.rend(); ++it) {
        if (it->spec == wanted) return it->data;
    }
    return {};
}

bool ColumnSet::has(ColumnSpec spec) const {
    ColumnSpec wanted = spec.normalized();
    for (const Column& column : columns_) {
        if (column.spec == wanted) return true;
    }
    return false;
}

}  // namespace crdt
