/*
 * Pins the byte-level codec to exact encodings: LEB128 integers, length-prefixed fields, hashes,
 * arrays and UTF-8 text. Values go through a Writer and come out as spaced hex to compare, or
 * hand-written hex becomes Bytes that a Reader walks from front to back. Reads must follow the
 * order of the writes, since the bytes carry no field names. Input that is malformed, cut short or
 * claims more than is there must end in a CrdtError.
 */
#include "TestBytes.h"
#include "crdt/encoding/Reader.h"
#include "crdt/encoding/Utf8.h"
#include "crdt/encoding/Writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace crdt {
namespace {

using test::hex;
using test::toSpacedHex;

// The ends of the 64-bit ranges need ten bytes: nine groups of 7 bits cover 63 bits, and the tenth
// byte holds the last one.
constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();

// The values sit at the edges where the length changes: 127 fits one 7-bit group, 128 does not.
// 300 is 2 * 128 + 44, so the low group comes first as 2c with the continuation bit set, ac, and
// then 02.
TEST(Leb128Test, UnsignedKnownEncodingsRoundTrip) {
    struct Case {
        std::uint64_t value;
        const char* bytes;
    } cases[] = {
        {0, "00"}, {1, "01"}, {127, "7f"}, {128, "80 01"}, {300, "ac 02"}, {16383, "ff 7f"},
        {16384, "80 80 01"}, {0xffffffffu, "ff ff ff ff 0f"}, {kU64Max, "ff ff ff ff ff ff ff ff ff 01"},
    };
    for (const auto& c : cases) {
        Writer writer;
        writer.writeUleb(c.value);
        EXPECT_EQ(toSpacedHex(writer.view()), c.bytes) << c.value;
        // The writer is new for this case and holds one number, so its size is the length that
        // ulebSize must predict.
        EXPECT_EQ(Writer::ulebSize(c.value), writer.size());
        Bytes bytes = hex(c.bytes);
        Reader strict(bytes);
        EXPECT_EQ(strict.readUleb(), c.value);
        EXPECT_TRUE(strict.atEnd());
        Reader lenient(bytes);
        EXPECT_EQ(lenient.readUlebLenient(), c.value);
        EXPECT_TRUE(lenient.atEnd());
    }
}

// The top bit of the last 7-bit group is the sign, so one byte covers -64 to 63. That is why 127
// takes two bytes here, ff 00, but one when unsigned. For -65 the low group is 3f, written as bf
// with the continuation bit, and 7f carries the remaining sign bits.
TEST(Leb128Test, SignedKnownEncodingsRoundTrip) {
    struct Case {
        std::int64_t value;
        const char* bytes;
    } cases[] = {
        {0, "00"},       {1, "01"},       {63, "3f"},       {64, "c0 00"},   {-1, "7f"},
        {-64, "40"},     {-65, "bf 7f"},  {127, "ff 00"},   {128, "80 01"},  {-128, "80 7f"},
        {kI64Min, "80 80 80 80 80 80 80 80 80 7f"},         {kI64Max, "ff ff ff ff ff ff ff ff ff 00"},
    };
    for (const auto& c : cases) {
        Writer writer;
        writer.writeSleb(c.value);
        EXPECT_EQ(toSpacedHex(writer.view()), c.bytes) << c.value;
        Bytes bytes = hex(c.bytes);
        Reader strict(bytes);
        EXPECT_EQ(strict.readSleb(), c.value);
        EXPECT_TRUE(strict.atEnd());
        Reader lenient(bytes);
        EXPECT_EQ(lenient.readSlebLenient(), c.value);
    }
}

// Strict decoding refuses what the shortest-form encoder never writes; lenient decoding (used
// inside column data) accepts overlong forms. Both refuse values past 64 bits and truncation.
TEST(Leb128Test, StrictAndLenientDecodingAcceptExactlyTheRightForms) {
    enum Outcome { Ok, Error };
    struct Case {
        const char* bytes;
        bool isSigned;
        Outcome strict;
        Outcome lenient;
        // Compared where the lenient outcome is Ok; in Error rows the 0 is a filler.
        std::int64_t lenientValue;
    } cases[] = {
        {"81 00", false, Error, Ok, 1},
        {"80 00", false, Error, Ok, 0},
        {"80 80 00", false, Error, Ok, 0},
        {"ff ff ff ff ff ff ff ff ff 02", false, Error, Error, 0},   // 2^64
        {"ff ff ff ff ff ff ff ff ff 81 00", false, Error, Error, 0},  // eleven bytes
        {"80 80 80 80 80 80 80 80 80 80 00", false, Error, Error, 0},
        {"80 80 80 80 80 80 80 80 80 00", false, Error, Ok, 0},
        {"80", false, Error, Error, 0},
        {"", false, Error, Error, 0},
        {"ff ff", false, Error, Error, 0},
        {"80 00", true, Error, Ok, 0},       // 0 with a redundant positive byte
        {"c0 00", true, Ok, Ok, 64},         // needed: 0x40 would read as negative
        {"ff 7f", true, Error, Ok, -1},      // -1 with a redundant negative byte
        {"bf 7f", true, Ok, Ok, -65},
        {"80 7f", true, Ok, Ok, -128},
        {"ff ff ff ff ff ff ff ff ff 01", true, Error, Error, 0},  // above i64 max
        {"80 80 80 80 80 80 80 80 80 7e", true, Error, Error, 0},  // below i64 min
        {"80 80 80 80 80 80 80 80 80 80 7f", true, Error, Error, 0},
        {"ff ff ff ff ff ff ff ff ff 7f", true, Error, Ok, -1},
        {"c0", true, Error, Error, 0},
    };
    for (const auto& c : cases) {
        Bytes bytes = hex(c.bytes);
        // Builds its own Reader, so the strict attempt leaves the lenient reader below still at
        // the first byte. The unsigned result is cast because both arms of the conditional need
        // one type.
        auto readStrict = [&] {
            Reader reader(bytes);
            static_cast<void>(c.isSigned ? reader.readSleb() : static_cast<std::int64_t>(reader.readUleb()));
        };
        if (c.strict == Error) {
            EXPECT_THROW(readStrict(), CrdtError) << c.bytes;
        } else {
            EXPECT_NO_THROW(readStrict()) << c.bytes;
        }
        Reader reader(bytes);
        if (c.lenient == Error) {
            EXPECT_THROW(c.isSigned ? reader.readSlebLenient() : static_cast<std::int64_t>(reader.readUlebLenient()),
                         CrdtError)
                << c.bytes;
        } else {
            std::int64_t value = c.isSigned ? reader.readSlebLenient() : static_cast<std::int64_t>(reader.readUlebLenient());
            EXPECT_EQ(value, c.lenientValue) << c.bytes;
            // A right value is not enough: the redundant bytes must be consumed too, or the next
            // field would start inside this one.
            EXPECT_TRUE(reader.atEnd());
        }
    }
}

// The last byte decides: 0f shifted by 28 bits fills the top of 32 bits, while 10 shifted by 28 is
// 2^32, one past the largest value.
TEST(Leb128Test, Uleb32RejectsValuesAbove32Bits) {
    Bytes max = hex("ff ff ff ff 0f");
    EXPECT_EQ(Reader(max).readUleb32(), 0xffffffffu);
    Bytes over = hex("80 80 80 80 10");
    EXPECT_THROW(Reader(over).readUleb32(), CrdtError);
}

TEST(ReaderTest, LengthsPastTheEndAreRejectedBeforeAnythingIsSliced) {
    // The length is 2^64 - 1 with one byte left. Adding it to the read position would wrap to a
    // small number, so the bound has to be checked against the bytes that remain.
    Bytes hugeLength = hex("ff ff ff ff ff ff ff ff ff 01 61");
    EXPECT_THROW(Reader(hugeLength).readPrefixedBytes(), CrdtError);
    Bytes shortByOne = hex("03 61 62");
    EXPECT_THROW(Reader(shortByOne).readPrefixedString(), CrdtError);
    // One byte short of the 32 that a hash takes.
    Bytes hash(31, 0xab);
    EXPECT_THROW(Reader(hash).readHash(), CrdtError);
    Reader empty{ByteView{}};
    EXPECT_THROW(empty.readByte(), CrdtError);
    EXPECT_THROW(empty.readBytes(1), CrdtError);
}

TEST(ReaderTest, ReadsFieldsInSequenceAndReportsTheRest) {
    Writer writer;
    // The prefix counts bytes, not characters: é takes two, so this length is 6.
    writer.writePrefixedString("héllo");
    writer.writePrefixedBytes(hex("00 ff"));
    ChangeHash hash;
    hash.bytes.fill(0x5a);
    writer.writeHash(hash);
    writer.writeByte(0x42);
    Bytes bytes = writer.take();
    // take() hands the bytes over and leaves the writer empty.
    EXPECT_TRUE(writer.empty());

    Reader reader(bytes);
    EXPECT_EQ(reader.readPrefixedString(), "héllo");
    EXPECT_EQ(toSpacedHex(reader.readPrefixedBytes()), "00 ff");
    EXPECT_EQ(reader.readHash(), hash);
    EXPECT_EQ(reader.remaining(), 1u);
    // rest() looks without consuming, which is why readByte still finds 42 on the next line.
    EXPECT_EQ(toSpacedHex(reader.rest()), "42");
    EXPECT_EQ(reader.readByte(), 0x42);
    EXPECT_TRUE(reader.atEnd());
}

TEST(ReaderTest, ArraysAreBoundedByTheInputBeforeAllocation) {
    ChangeHash first;
    first.bytes.fill(1);
    ChangeHash second;
    second.bytes.fill(2);
    Writer writer;
    std::vector<ChangeHash> hashes{first, second};
    writer.writeHashes(hashes);
    writer.writeUleb(2);
    writer.writePrefixedBytes(hex("aa bb"));
    // An entry of length zero still counts as an array element and must come back as an empty
    // view.
    writer.writePrefixedBytes({});
    Bytes bytes = writer.take();
    Reader reader(bytes);
    EXPECT_EQ(reader.readHashes(), hashes);
    std::vector<ByteView> actors = reader.readPrefixedBytesArray();
    ASSERT_EQ(actors.size(), 2u);
    EXPECT_EQ(toSpacedHex(actors[0]), "aa bb");
    EXPECT_TRUE(actors[1].empty());
    EXPECT_TRUE(reader.atEnd());

    // Counts that could never fit are refused before any space is reserved for them.
    Bytes hugeHashCount = hex("ff ff ff ff ff ff ff ff ff 01");
    EXPECT_THROW(Reader(hugeHashCount).readHashes(), CrdtError);
    // A count byte of 2, one whole hash and 31 bytes of the second: the last hash misses by a
    // single byte.
    Bytes twoHashesOneGiven(1 + 32 + 31, 0);
    twoHashesOneGiven[0] = 2;
    EXPECT_THROW(Reader(twoHashesOneGiven).readHashes(), CrdtError);
    // Claims 2^32 - 1 entries with two bytes left, though even an empty entry takes one byte for
    // its length.
    Bytes hugeActorCount = hex("ff ff ff ff 0f 00 00");
    EXPECT_THROW(Reader(hugeActorCount).readPrefixedBytesArray(), CrdtError);
    // An overlong zero: it is refused for its form, since a count of zero would fit any input.
    Bytes overlongCount = hex("80 00");
    EXPECT_THROW(Reader(overlongCount).readCount(1), CrdtError);
}

TEST(Utf8Test, AcceptsWellFormedAndRejectsMalformedText) {
    struct Case {
        const char* bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"61 62 63 64 65 66 67 68 69", true},
        {"c3 a9", true},                 // é
        {"e2 82 ac", true},              // €
        {"f0 9f 98 80", true},           // 😀
        {"f4 8f bf bf", true},           // U+10FFFF
        {"ff", false},
        {"c3", false},                   // truncated
        {"c0 af", false},                // overlong '/'
        {"e0 80 af", false},             // overlong
        {"ed a0 80", false},             // surrogate
        {"f4 90 80 80", false},          // above U+10FFFF
        {"f0 8f bf bf", false},          // overlong
        {"61 62 63 64 65 66 67 80", false},
        {"80", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUtf8(ByteView(hex(c.bytes))), c.valid) << c.bytes;
    }
    // The length 2 fits the input, so the failure comes from the text itself: c3 needs a
    // continuation byte and 28 is not one.
    Bytes invalid = hex("02 c3 28");
    EXPECT_THROW(Reader(invalid).readPrefixedString(), CrdtError);
}

}  // namespace
}  // namespace crdt
