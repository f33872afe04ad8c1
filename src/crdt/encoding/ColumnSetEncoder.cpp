/*
 * Keeps a chunk's columns sorted as they arrive, deflates the large ones, and writes them as a
 * metadata block and a data block. Both ways in go through placeFor, which keeps columns_ ordered
 * by normalized specification without duplicates. A column may hold a pending future instead of
 * its final bytes, so both writers wait first: the metadata lists compressed sizes. Both walk
 * columns_ in the same order, so adding a column between them would make the blocks disagree.
 */
#include "crdt/encoding/ColumnSetEncoder.h"

#include "crdt/encoding/Deflate.h"
#include "crdt/encoding/Limits.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace crdt {
namespace {

// Below this a column compresses in less time than a thread takes to start.
constexpr std::size_t kCompressOnAThreadSize = 32 * 1024;

}  // namespace

void ColumnSetEncoder::add(ColumnSpec spec, Bytes data) {
    if (data.empty()) return;
    spec = spec.normalized();
    // Looked up before compressing, so a duplicate throws before any work; the iterator stays
    // valid because columns_ is untouched until the insert.
    auto position = placeFor(spec);
    std::future<Bytes> compressed;
    if (deflate_ == Deflate::LargeColumns && data.size() >= kDeflateThreshold) {
        spec = spec.withDeflate(true);
        if (data.size() >= kCompressOnAThreadSize) {
            // Shared with the task so that the bytes are still reachable here if the thread cannot
            // start.
            auto raw = std::make_shared<Bytes>(std::move(data));
            try {
                compressed = std::async(std::launch::async, [raw]() { return deflateRaw(*raw); });
            } catch (const std::system_error&) {
                data = std::move(*raw);  // no thread to be had: compress here
            }
        }
        if (!compressed.valid()) data = deflateRaw(data);
    }
    columns_.insert(position, Column{spec, std::move(data), std::move(compressed)});
}

void ColumnSetEncoder::takeColumns(ColumnSetEncoder&& other) {
    for (Column& column : other.columns_) columns_.insert(placeFor(column.spec.normalized()), std::move(column));
    other.columns_.clear();
}

std::vector<ColumnSetEncoder::Column>::iterator ColumnSetEncoder::placeFor(ColumnSpec spec) {
    auto position = std::lower_bound(columns_.begin(), columns_.end(), spec,
                                     [](const Column& column, ColumnSpec s) { return column.spec.normalized() < s; });
    if (position != columns_.end() && position->spec.normalized() == spec) {
        throw std::logic_error("column added twice");
    }
    return position;
}

void ColumnSetEncoder::waitForCompression() {
    for (Column& column : columns_) {
        // get() leaves the future invalid, so a second call skips this column; an exception thrown
        // while compressing resurfaces here.
        if (column.compressed.valid()) column.data = column.compressed.get();
    }
}

void ColumnSetEncoder::writeMetadata(Writer& writer) {
    waitForCompression();
    writer.writeUleb(columns_.size());
    for (const Column& column : columns_) {
        writer.writeUleb(column.spec.raw());
        writer.writeUleb(column.data.size());
    }
}

void ColumnSetEncoder::writeData(Writer& writer) {
    waitForCompression();
    for (const Column& column : columns_) writer.writeBytes(column.data);
}

}  // namespace crdt
