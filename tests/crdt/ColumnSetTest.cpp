/*
 * Checks how columns are written and read back: a count, then a specification and stored length
 * for each column, then the data in the same order. The encoder sorts columns by specification,
 * drops empty ones and, when asked, deflates large ones, so callers may add them in another order
 * but must write metadata before data. Reading goes the same way, metadata first and then data
 * from the same reader, and inflated columns are found under their specification without the
 * deflate bit.
 */
#include "TestBytes.h"
#include "crdt/encoding/ColumnSet.h"
#include "crdt/encoding/ColumnSetEncoder.h"
#include "crdt/encoding/Deflate.h"

#include <gtest/gtest.h>

#include <map>

namespace crdt {
namespace {

using test::hex;
using test::toSpacedHex;

// A specification packs as id * 16 + type, with 8 added when deflated. These six give 0x15, 0x34,
// 0x42, 0x56, 0x57 and 0x94, and that numeric order is the order of the columns in the output.
constexpr ColumnSpec kKeyString{1, ColumnType::String};
constexpr ColumnSpec kInsert{3, ColumnType::Boolean};
constexpr ColumnSpec kAction{4, ColumnType::Integer};
constexpr ColumnSpec kValueMeta{5, ColumnType::ValueMetadata};
// Shares id 5 with its metadata column. Type 7 sorts just after type 6, so the raw values directly
// follow the metadata needed to read them.
constexpr ColumnSpec kValue{5, ColumnType::Value};
constexpr ColumnSpec kExpand{9, ColumnType::Boolean};

TEST(ColumnSpecTest, PacksIdDeflateBitAndType) {
    EXPECT_EQ(kKeyString.raw(), 0x15u);
    EXPECT_EQ(kExpand.raw(), 0x94u);
    // 0x1d is 0x15 with the deflate bit 8 set, so clearing that bit must give the key string
    // column again.
    ColumnSpec deflated = ColumnSpec::fromRaw(0x1d);
    EXPECT_TRUE(deflated.deflated());
    EXPECT_EQ(deflated.id(), 1u);
    EXPECT_EQ(deflated.type(), ColumnType::String);
    EXPECT_EQ(deflated.normalized(), kKeyString);
    EXPECT_EQ(kKeyString.withDeflate(true), deflated);
}

TEST(ColumnSetTest, WritesOnlyNonEmptyColumnsInSpecificationOrder) {
    ColumnSetEncoder encoder;
    encoder.add(kAction, hex("7f 01"));
    encoder.add(kValueMeta, hex("7f 14"));
    encoder.add(kValue, hex("01"));
    // An empty column is left out of the count and the metadata, so the output starts with 05
    // although six columns are added. Reading it back gives an empty view, not an error.
    encoder.add(kExpand, {});
    encoder.add(kKeyString, hex("7f 01 78"));
    encoder.add(kInsert, hex("01"));
    Writer writer;
    encoder.writeMetadata(writer);
    encoder.writeData(writer);
    // The column part of the worked example change (without its pred column).
    EXPECT_EQ(toSpacedHex(writer.view()), "05 15 03 34 01 42 02 56 02 57 01 7f 01 78 01 7f 01 7f 14 01");

    Bytes bytes = writer.take();
    Reader reader(bytes);
    ColumnSet set = ColumnSet::read(reader, ColumnSet::Deflate::Reject);
    EXPECT_TRUE(reader.atEnd());
    EXPECT_EQ(set.columns().size(), 5u);
    EXPECT_EQ(toSpacedHex(set.get(kKeyString)), "7f 01 78");
    EXPECT_EQ(toSpacedHex(set.get(kValue)), "01");
    EXPECT_TRUE(set.has(kInsert));
    EXPECT_FALSE(set.has(kExpand));
    EXPECT_TRUE(set.get(kExpand).empty());
}

TEST(ColumnSetTest, DeflatesColumnsFromTheThresholdUpInDocuments) {
    // One byte below the threshold stays plain, and exactly the threshold is deflated. The large
    // column is added first, yet comes second in the metadata because of its higher specification.
    Bytes small(kDeflateThreshold - 1, 0x01);
    Bytes large(kDeflateThreshold, 0x02);
    ColumnSetEncoder encoder(ColumnSetEncoder::Deflate::LargeColumns);
    encoder.add(kAction, large);
    encoder.add(kKeyString, small);
    Writer writer;
    encoder.writeMetadata(writer);
    encoder.writeData(writer);
    Bytes bytes = writer.take();

    Reader metadataReader(bytes);
    auto metadata = ColumnSet::readMetadata(metadataReader);
    ASSERT_EQ(metadata.size(), 2u);
    EXPECT_FALSE(metadata[0].spec.deflated());
    EXPECT_EQ(metadata[0].length, small.size());
    EXPECT_TRUE(metadata[1].spec.deflated());
    EXPECT_EQ(metadata[1].spec.normalized(), kAction);
    EXPECT_LT(metadata[1].length, large.size());

    // The reader already stands on the first data byte after readMetadata, so the data must be
    // read from this same reader.
    ColumnSet set = ColumnSet::readData(metadataReader, metadata, ColumnSet::Deflate::Allow);
    EXPECT_TRUE(metadataReader.atEnd());
    EXPECT_EQ(Bytes(set.get(kAction).begin(), set.get(kAction).end()), large);
    EXPECT_EQ(Bytes(set.get(kKeyString).begin(), set.get(kKeyString).end()), small);

    // Move keeps the inflated views valid.
    ColumnSet moved = std::move(set);
    EXPECT_EQ(Bytes(moved.get(kAction).begin(), moved.get(kAction).end()), large);

    Reader changeReader(bytes);
    EXPECT_THROW(ColumnSet::read(changeReader, ColumnSet::Deflate::Reject), CrdtError);
}

// Large columns are compressed side by side; each must still get its own compressed bytes,
// exactly those of compressing it alone, whatever order they were added in.
TEST(ColumnSetTest, LargeColumnsCompressedTogetherKeepTheirOwnBytes) {
    std::vector<std::pair<ColumnSpec, Bytes>> columns;
    std::uint32_t seed = 1;
    for (ColumnSpec spec : {kValue, kKeyString, kAction, kInsert, kValueMeta}) {
        // Sizes run 20000, 50000, 80000, 110000 and 140000, since the list grows by one after each
        // column is filled.
        Bytes data(20000 + 30000 * columns.size());  // the first below the size worth a thread
        for (auto& byte : data) {
            seed = seed * 1103515245u + 12345u;
            // Columns at even positions get values from the whole byte range and hardly shrink,
            // the others only 16 letters. Both kinds are expected to come out deflated.
            byte = static_cast<std::uint8_t>(columns.size() % 2 == 0 ? seed >> 24 : (seed >> 28) + 'a');
        }
        columns.emplace_back(spec, std::move(data));
    }
    ColumnSetEncoder encoder(ColumnSetEncoder::Deflate::LargeColumns);
    for (const auto& [spec, data] : columns) encoder.add(spec, data);
    Writer writer;
    encoder.writeMetadata(writer);
    encoder.writeData(writer);
    Bytes bytes = writer.take();

    Reader reader(bytes);
    auto metadata = ColumnSet::readMetadata(reader);
    ASSERT_EQ(metadata.size(), columns.size());
    std::map<std::uint32_t, Bytes> written;
    for (const auto& column : metadata) {
        // Takes the stored bytes straight from the reader, not through ColumnSet, which would
        // inflate them and hide a mix-up between compressed columns.
        ByteView data = reader.readBytes(column.length);
        written[column.spec.normalized().raw()] = Bytes(data.begin(), data.end());
        EXPECT_TRUE(column.spec.deflated());
    }
    for (const auto& [spec, data] : columns) EXPECT_EQ(written[spec.raw()], deflateRaw(data)) << spec.raw();
}

// Groups of columns encoded apart (a large document's op columns, on threads) and gathered
// into one write exactly what adding every column to one encoder writes.
TEST(ColumnSetTest, ColumnsGatheredFromGroupsWriteAsIfAddedToOne) {
    auto data = [](std::size_t size, std::uint8_t fill) {
        Bytes bytes(size);
        // The product is at most 6 * 12 = 72, so it fits in a byte with the fill added, and the
        // different fills keep the columns apart.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(fill + i % 7 * (i % 13));
        return bytes;
    };
    const std::vector<std::pair<ColumnSpec, Bytes>> columns{
        {kKeyString, data(40, 1)}, {kInsert, data(70000, 2)}, {kAction, data(300, 3)},
        {kValueMeta, data(5, 4)},   {kValue, data(20000, 5)},   {kExpand, data(1, 6)}};
    auto written = [](ColumnSetEncoder& encoder) {
        Writer writer;
        encoder.writeMetadata(writer);
        encoder.writeData(writer);
        return writer.take();
    };
    ColumnSetEncoder one(ColumnSetEncoder::Deflate::LargeColumns);
    for (const auto& [spec, bytes] : columns) one.add(spec, bytes);

    // The last column added directly, the others in two groups taken over one after the other.
    ColumnSetEncoder gathered(ColumnSetEncoder::Deflate::LargeColumns);
    gathered.add(columns.back().first, columns.back().second);
    ColumnSetEncoder even(ColumnSetEncoder::Deflate::LargeColumns), odd(ColumnSetEncoder::Deflate::LargeColumns);
    // Even positions hold key string, action and value, odd ones insert and value metadata. The
    // value column is thus taken over before its metadata, and only sorting at the end puts them
    // right.
    for (std::size_t i = 0; i + 1 < columns.size(); ++i) (i % 2 ? odd : even).add(columns[i].first, columns[i].second);
    gathered.takeColumns(std::move(even));
    gathered.takeColumns(std::move(odd));
    EXPECT_EQ(written(gathered), written(one));

    ColumnSetEncoder twice(ColumnSetEncoder::Deflate::LargeColumns), again(ColumnSetEncoder::Deflate::LargeColumns);
    twice.add(kAction, columns[2].second);
    again.add(kAction, columns[2].second);
    // Two columns with one specification are a caller's mistake when writing, hence logic_error
    // and not CrdtError. Reading is more lenient, as the next test shows.
    EXPECT_THROW(twice.takeColumns(std::move(again)), std::logic_error);
}

TEST(ColumnSetTest, ToleratesWhatOtherImplementationsTolerate) {
    // An unknown column id is kept but never asked for; a repeated specification: last wins;
    // a zero-length column is allowed.
    Bytes bytes = hex("04 11 00 15 02 15 02 f2 01 02  7f 61 7f 62 7f 05");
    // The four entries are 0x11 with no bytes, 0x15 twice with two bytes each, and f2 01, which is
    // 0xf2 in two LEB128 bytes. The data then splits into 7f 61, 7f 62 and 7f 05.
    Reader reader(bytes);
    ColumnSet set = ColumnSet::read(reader, ColumnSet::Deflate::Reject);
    EXPECT_EQ(toSpacedHex(set.get(kKeyString)), "7f 62");
    EXPECT_EQ(toSpacedHex(set.get(ColumnSpec::fromRaw(0xf2))), "7f 05");
    EXPECT_TRUE(reader.atEnd());
}

TEST(ColumnSetTest, RejectsMalformedMetadata) {
    // In the less obvious cases, 0x46 is value metadata for id 4 while 0x57 needs id 5, 80 80 80
    // 80 10 is 2^32, one more than 32 bits hold, and 81 00 spells 1 in two bytes.
    struct Case {
        const char* label;
        const char* bytes;
    } cases[] = {
        {"out of order", "02 34 01 15 01 01 01"},
        {"raw value without metadata", "01 57 01 01"},
        {"raw value after another id's metadata", "02 46 01 57 01 01 01"},
        {"specification above 32 bits", "01 80 80 80 80 10 00"},
        {"overlong count", "81 00 15 01 01"},
        {"overlong length", "01 15 81 00 01"},
        {"length past the end", "01 15 05 7f 01"},
        {"count past the end", "05 15 01"},
        {"truncated", "01 15"},
        {"deflated column in a change", "01 1d 01 00"},
    };
    for (const auto& c : cases) {
        Bytes bytes = hex(c.bytes);
        Reader reader(bytes);
        EXPECT_THROW(ColumnSet::read(reader, ColumnSet::Deflate::Reject), CrdtError) << c.label;
    }
}

TEST(ColumnSetTest, RejectsInvalidAndOversizedDeflatedColumns) {
    // The low bits of ff announce a final block of the reserved type 3, which no DEFLATE stream
    // may use.
    Bytes invalid = hex("01 1d 03 ff ff ff");
    Reader invalidReader(invalid);
    EXPECT_THROW(ColumnSet::read(invalidReader, ColumnSet::Deflate::Allow), CrdtError);

    // Each copy inflates to 100000 bytes. Under the ceiling of 150000 the first fits and leaves
    // 50000, so the second must fail although it would fit alone.
    Bytes bomb = deflateRaw(Bytes(100000, 0));
    Writer writer;
    writer.writeUleb(2);
    writer.writeUleb(ColumnSpec(1, ColumnType::String, true).raw());
    writer.writeUleb(bomb.size());
    writer.writeUleb(ColumnSpec(4, ColumnType::Integer, true).raw());
    writer.writeUleb(bomb.size());
    writer.writeBytes(bomb);
    writer.writeBytes(bomb);
    Bytes bytes = writer.take();
    Reader reader(bytes);
    auto metadata = ColumnSet::readMetadata(reader);
    // The ceiling covers all columns together, not each one.
    EXPECT_THROW(ColumnSet::readData(reader, metadata, ColumnSet::Deflate::Allow, 150000), CrdtError);
}

}  // namespace
}  // namespace crdt
