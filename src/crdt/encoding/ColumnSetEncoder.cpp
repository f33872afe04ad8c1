#include "crdt/encoding/ColumnSetEncoder.h"

#include "crdt/encoding/Deflate.h"
#include "crdt/encoding/Limits.h"

#include <algorithm>
#include <stdexcept>

namespace crdt {

void ColumnSetEncoder::add(ColumnSpec spec, Bytes data) {
    if (data.empty()) return;
    spec = spec.normalized();
    auto position = std::lower_bound(columns_.begin(), columns_.end(), spec,
                                     [](const Column& column, ColumnSpec s) { return column.spec.normalized() < s; });
    if (position != columns_.end() && position->spec.normalized() == spec) {
        throw std::logic_error("column added twice");
    }
    if (deflate_ == Deflate::LargeColumns && data.size() >= kDeflateThreshold) {
        data = deflateRaw(data);
        spec = spec.withDeflate(true);
    }
    columns_.insert(position, Column{spec, std::move(data)});
}

void ColumnSetEncoder::writeMetadata(Writer& writer) const {
    writer.writeUleb(columns_.size());
    for (const Column& column : columns_) {
        writer.writeUleb(column.spec.raw());
        writer.writeUleb(column.data.size());
    }
}

void ColumnSetEncoder::writeData(Writer& writer) const {
    for (const Column& column : columns_) writer.writeBytes(column.data);
}

}  // namespace crdt
