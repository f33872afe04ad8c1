/*
 * Pins down the two-column encoding of scalar values: a run-length metadata column and a raw
 * column holding the payload bytes. Each metadata entry is the payload length times 16 plus a type
 * code, and a decoder needs it to know how many raw bytes belong to the row. The tests encode
 * values and compare exact bytes, decode them again, and feed hand-written columns to the decoder
 * to fix which input it accepts and which ends in CrdtError.
 */
#include "TestBytes.h"
#include "crdt/encoding/ValueDecoder.h"
#include "crdt/encoding/ValueEncoder.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace crdt {
namespace {

using test::hex;
using test::toSpacedHex;

// In the metadata, 7f is the signed LEB128 number -1, which announces one literal entry. For -300
// the entry is 0x24: two raw bytes, type 4. For 3.5 it is 8 * 16 + 5 = 133, which no longer fits
// in seven bits and so becomes 85 01.
TEST(ValueColumnTest, EncodesEachTypeAsOtherImplementationsDo) {
    struct Case {
        ScalarValue value;
        const char* metadata;
        const char* raw;
    } cases[] = {
        {std::monostate{}, "7f 00", ""},
        {false, "7f 01", ""},
        {true, "7f 02", ""},
        {std::int64_t{1}, "7f 14", "01"},
        {std::int64_t{-300}, "7f 24", "d4 7d"},
        {std::uint64_t{7}, "7f 13", "07"},
        {std::uint64_t{300}, "7f 23", "ac 02"},
        {3.5, "7f 85 01", "00 00 00 00 00 00 0c 40"},
        {std::string("x"), "7f 16", "78"},
        {std::string(""), "7f 06", ""},
        {Bytes{1, 2, 3}, "7f 37", "01 02 03"},
        {CounterValue{5}, "7f 18", "05"},
        {TimestampValue{1234567890123}, "7f 69", "cb 89 ec 8f f7 23"},
        {UnknownValue{12, {9, 9}}, "7f 2c", "09 09"},
    };
    for (const auto& c : cases) {
        ValueEncoder encoder;
        encoder.append(c.value);
        ValueEncoder::Columns columns = encoder.finish();
        EXPECT_EQ(toSpacedHex(columns.metadata), c.metadata);
        EXPECT_EQ(toSpacedHex(columns.raw), c.raw);
        ValueDecoder decoder(columns.metadata, columns.raw, true);
        EXPECT_EQ(decoder.next(), c.value) << c.metadata;
        EXPECT_TRUE(decoder.done());
    }
}

// The values mix extremes with types that need no raw bytes, so a row that consumed the wrong
// number of bytes would shift the rows after it. The final rawRemaining check shows that the
// payload was used up exactly.
TEST(ValueColumnTest, ManyRowsRoundTripWithRunLengthMetadata) {
    std::vector<ScalarValue> values{
        std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::monostate{}, std::monostate{},
        std::string("a"), std::string("b"), std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(), -0.0, std::numeric_limits<double>::infinity(),
        CounterValue{-1}, TimestampValue{0}, Bytes{}, true, true, false,
    };
    ValueEncoder encoder;
    for (const auto& value : values) encoder.append(value);
    EXPECT_EQ(encoder.rows(), values.size());
    ValueEncoder::Columns columns = encoder.finish();
    // Three one-byte ints share metadata 0x14: a run.
    EXPECT_EQ(toSpacedHex(ByteView(columns.metadata).first(2)), "03 14");
    ValueDecoder decoder(columns.metadata, columns.raw, true);
    for (const auto& value : values) EXPECT_EQ(decoder.next(), value);
    EXPECT_TRUE(decoder.done());
    EXPECT_EQ(decoder.rawRemaining(), 0u);
}

TEST(ValueColumnTest, RawRowsAreWrittenUninterpreted) {
    ValueEncoder encoder;
    encoder.appendRaw(7, hex("01 61 62"));
    encoder.appendRaw(7, {});
    ValueEncoder::Columns columns = encoder.finish();
    // 7e is -2, announcing two literal entries: 0x37 is three bytes of type 7, and 0x07 is an
    // empty value of the same type.
    EXPECT_EQ(toSpacedHex(columns.metadata), "7e 37 07");
    ValueDecoder decoder(columns.metadata, columns.raw);
    ValueDecoder::RawValue first = decoder.nextRaw();
    EXPECT_EQ(first.typeCode, 7);
    EXPECT_EQ(toSpacedHex(first.bytes), "01 61 62");
    EXPECT_TRUE(decoder.nextRaw().bytes.empty());
}

// What the decoder accepts mirrors what other implementations accept in change chunks.
TEST(ValueColumnTest, DecodingChecksEveryValue) {
    struct Case {
        const char* label;
        const char* metadata;
        const char* raw;
        bool valid;
    } cases[] = {
        {"null declaring a byte is skipped", "7f 10", "05", true},
        {"true declaring a byte is skipped", "7f 12", "05", true},
        {"unknown type kept", "7f 2f", "01 02", true},
        {"surplus raw bytes after the last row", "7f 16", "61 62", true},
        {"overlong uint", "7f 23", "81 00", false},
        {"uint with extra bytes", "7f 23", "01 00", false},
        {"int with extra bytes", "7f 24", "01 00", false},
        {"empty uint", "7f 03", "", false},
        {"float of four bytes", "7f 45", "00 00 00 00", false},
        {"raw column too short", "7f 26", "61", false},
        {"null metadata", "00 01", "", false},
        {"invalid UTF-8", "7f 16", "ff", false},
        {"huge length", "7f ff ff ff ff ff ff ff ff ff 01", "", false},
        {"truncated metadata", "7f", "", false},
    };
    for (const auto& c : cases) {
        Bytes metadata = hex(c.metadata);
        Bytes raw = hex(c.raw);
        ValueDecoder decoder(metadata, raw);
        if (c.valid) {
            EXPECT_NO_THROW(decoder.next()) << c.label;
        } else {
            EXPECT_THROW(decoder.next(), CrdtError) << c.label;
        }
    }
    // AllowSurplus tolerates bytes after a complete integer, here 00 after 01. It does not relax
    // the number itself: 81 00 is an overlong zero and still throws.
    EXPECT_EQ(ValueDecoder::interpret(3, hex("01 00"), ValueDecoder::IntegerLength::AllowSurplus),
              ScalarValue(std::uint64_t{1}));
    EXPECT_THROW(ValueDecoder::interpret(3, hex("81 00"), ValueDecoder::IntegerLength::AllowSurplus), CrdtError);
}

// Two empty columns mean zero rows, so done() is true at once, and a further read throws instead
// of returning null.
TEST(ValueColumnTest, ReadingPastTheLastRowThrows) {
    ValueDecoder absent{ByteView{}, ByteView{}};
    EXPECT_TRUE(absent.done());
    EXPECT_THROW(absent.next(), CrdtError);
}

}  // namespace
}  // namespace crdt
