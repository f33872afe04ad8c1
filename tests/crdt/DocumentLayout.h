#pragma once

#include "crdt/Bytes.h"
#include "crdt/encoding/ColumnSet.h"
#include "crdt/encoding/Reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace crdt::test {

// The column blocks of a document chunk's data: metadata as stored (compressed lengths and
// deflate bits) and the columns inflated.
struct DocumentLayout {
    std::vector<ColumnSet::Info> changeMetadata;
    std::vector<ColumnSet::Info> opMetadata;
    ColumnSet changeColumns;
    ColumnSet opColumns;
};

inline DocumentLayout readDocument(ByteView data) {
    Reader reader(data);
    std::uint64_t actors = reader.readUleb();
    for (std::uint64_t i = 0; i < actors; ++i) reader.readPrefixedBytes();
    std::uint64_t heads = reader.readUleb();
    for (std::uint64_t i = 0; i < heads; ++i) reader.readHash();
    DocumentLayout layout;
    layout.changeMetadata = ColumnSet::readMetadata(reader);
    layout.opMetadata = ColumnSet::readMetadata(reader);
    layout.changeColumns = ColumnSet::readData(reader, layout.changeMetadata, ColumnSet::Deflate::Allow);
    layout.opColumns = ColumnSet::readData(reader, layout.opMetadata, ColumnSet::Deflate::Allow);
    for (std::uint64_t i = 0; i < heads; ++i) reader.readUleb();  // head indexes
    EXPECT_TRUE(reader.atEnd());
    return layout;
}

}  // namespace crdt::test
