/*
 * Fixes the bytes of the column formats for unsigned integers, strings, differences and booleans,
 * and what their decoders accept. Rows are appended to an encoder, finish() yields the column, and
 * a decoder returns the rows either one by one or all at once. In the run-length formats a signed
 * header opens each record: n > 0 is a run of n copies of one value, n < 0 a literal of -n
 * separate values, and 0 a run of nulls whose count follows. Canonical decoding also demands the
 * record structure that the encoder would have chosen.
 */
#include "TestBytes.h"
#include "crdt/encoding/BooleanDecoder.h"
#include "crdt/encoding/BooleanEncoder.h"
#include "crdt/encoding/DeltaDecoder.h"
#include "crdt/encoding/DeltaEncoder.h"
#include "crdt/encoding/RleDecoder.h"
#include "crdt/encoding/RleEncoder.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace crdt {
namespace {

using test::hex;
using test::toSpacedHex;

using Uints = std::vector<std::optional<std::uint64_t>>;
// Lets the tables below write a missing row as null.
constexpr std::nullopt_t null = std::nullopt;

Bytes encodeUints(const Uints& values) {
    UintRleEncoder encoder;
    for (const auto& value : values) encoder.append(value);
    return encoder.finish();
}

TEST(RleColumnTest, EncodesCanonicallyAndDecodesBack) {
    struct Case {
        Uints values;
        const char* bytes;
    } cases[] = {
        {{}, ""},
        {{1, 1, 1}, "03 01"},
        {{1, 2, 3}, "7d 01 02 03"},
        {{1, 2, 2, 2, 3}, "7f 01 03 02 7f 03"},
        {{1, 2, 3, 3}, "7e 01 02 02 03"},
        {{1, 2, 2}, "7f 01 02 02"},
        {{7}, "7f 07"},
        {{null, null, 5}, "00 02 7f 05"},
        {{5, null}, "7f 05 00 01"},
        {{2, 2, null, null, 2}, "02 02 00 02 7f 02"},
        {{null}, "00 01"},
        {{1, 2, null, 3, 3}, "7e 01 02 00 01 02 03"},
        {{300, 300}, "02 ac 02"},
    };
    // For 1, 2, 2, 2, 3 the encoder gives 7f 01 (header -1, the value 1), 03 02 (three times 2)
    // and 7f 03. Two equal values are enough to end a literal and start a run, as in 1, 2, 2.
    for (const auto& c : cases) {
        Bytes bytes = encodeUints(c.values);
        EXPECT_EQ(toSpacedHex(bytes), c.bytes);
        // What the encoder writes must pass both modes, with the same rows.
        EXPECT_EQ(UintRleDecoder::decodeAll(bytes, true), c.values) << c.bytes;
        EXPECT_EQ(UintRleDecoder::decodeAll(bytes, false), c.values) << c.bytes;
    }
}

TEST(RleColumnTest, LongLiteralHeaderIsMultiByte) {
    Uints values;
    // Distinct values keep all 70 in one literal. Its header is -70, beyond the -64 that one
    // signed byte can hold, so it becomes ba 7f.
    for (std::uint64_t i = 0; i < 70; ++i) values.push_back(i);
    Bytes bytes = encodeUints(values);
    EXPECT_EQ(toSpacedHex(ByteView(bytes).first(2)), "ba 7f");
    EXPECT_EQ(UintRleDecoder::decodeAll(bytes, true), values);
}

TEST(RleColumnTest, StringColumnKeepsEmptyStringsApartFromNulls) {
    StringRleEncoder encoder;
    encoder.append(std::string_view("a"));
    encoder.append(std::string_view(""));
    encoder.appendNull();
    encoder.append(std::string_view("boo"));
    encoder.append(std::string_view("boo"));
    Bytes bytes = encoder.finish();
    // The two zeros in the middle differ in meaning: the first is the length of the empty string
    // inside the literal of two, the second opens a null run of one.
    EXPECT_EQ(toSpacedHex(bytes), "7e 01 61 00 00 01 02 03 62 6f 6f");
    // The decoded strings are views, so the encoded bytes must outlive them.
    auto decoded = StringRleDecoder::decodeAll(bytes, true);
    std::vector<std::optional<std::string_view>> expected{"a", "", null, "boo", "boo"};
    EXPECT_EQ(decoded, expected);
}

TEST(RleColumnTest, RandomSequencesRoundTripAndDecodeCanonically) {
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        Uints values;
        std::size_t length = random() % 40;
        for (std::size_t i = 0; i < length; ++i) {
            // One row in five is null and the rest take three values, so runs, literals and null
            // runs meet in many orders. Length 0 can occur as well.
            unsigned pick = random() % 5;
            if (pick == 0) {
                values.push_back(null);
            } else {
                values.push_back(random() % 3);
            }
        }
        Bytes bytes = encodeUints(values);
        ASSERT_EQ(UintRleDecoder::decodeAll(bytes, true), values) << toSpacedHex(bytes);
    }
}

TEST(RleColumnTest, DecoderYieldsNullsPastTheEnd) {
    Bytes bytes = hex("7f 05");
    UintRleDecoder decoder(bytes);
    EXPECT_FALSE(decoder.done());
    EXPECT_EQ(decoder.next(), 5u);
    EXPECT_TRUE(decoder.done());
    // Reading on is allowed and gives null, the same as a real null row, so a caller that needs
    // the difference must ask done() first.
    EXPECT_EQ(decoder.next(), null);
    // An absent column behaves like an empty one: done at once, and null for any row asked of it.
    UintRleDecoder absent{ByteView{}};
    EXPECT_TRUE(absent.done());
    EXPECT_EQ(absent.next(), null);
}

// Non-canonical but well-formed columns: accepted leniently (as change chunks are read),
// rejected in canonical mode (as document chunks are read).
TEST(RleColumnTest, CanonicalModeRejectsWhatTheEncoderNeverWrites) {
    struct Case {
        const char* bytes;
        Uints lenientValues;
    } cases[] = {
        {"01 01", {1}},                       // run of one
        {"7e 01 01", {1, 1}},                 // equal values in a literal
        {"7f 01 7f 02", {1, 2}},              // adjacent literals
        {"02 01 02 01", {1, 1, 1, 1}},        // adjacent runs of the same value
        {"7f 01 02 01", {1, 1, 1}},           // literal ending with the run's value
        {"02 01 7f 01", {1, 1, 1}},           // run followed by a literal of the same value
        {"00 00", {}},                        // empty null run
        {"00 01 00 01", {null, null}},        // adjacent null runs
        {"82 00 01", {1, 1}},                 // overlong header is fine leniently...
    };
    for (const auto& c : cases) {
        Bytes bytes = hex(c.bytes);
        // The damage is to the form alone: 7f 01 02 01 still means 1, 1, 1, though the encoder
        // would write 03 01.
        EXPECT_EQ(UintRleDecoder::decodeAll(bytes, false), c.lenientValues) << c.bytes;
        if (std::string(c.bytes) == "82 00 01") {
            // ...and in canonical mode too: only the record structure is checked.
            EXPECT_EQ(UintRleDecoder::decodeAll(bytes, true), c.lenientValues);
        } else {
            EXPECT_THROW(UintRleDecoder::decodeAll(bytes, true), CrdtError) << c.bytes;
        }
    }
}

TEST(RleColumnTest, MalformedColumnsThrow) {
    const char* cases[] = {
        "03",                            // run without its value
        "7d 01 02",                      // literal shorter than its header says
        "00",                            // null run without its count
        "7f 80",                         // truncated value
        "ff ff ff ff ff ff ff ff ff 01 01",  // header above i64 max
        "80 80 80 80 80 80 80 80 80 80 80 01",
    };
    // These fail in lenient mode too, since the rows cannot be recovered from them.
    for (const char* c : cases) {
        Bytes bytes = hex(c);
        EXPECT_THROW(UintRleDecoder::decodeAll(bytes, false), CrdtError) << c;
    }
    // A literal of one string with length 1 whose byte, ff, is not valid UTF-8. The next column
    // claims 5 bytes and has one.
    Bytes badUtf8 = hex("7f 01 ff");
    EXPECT_THROW(StringRleDecoder::decodeAll(badUtf8), CrdtError);
    Bytes stringPastEnd = hex("7f 05 61");
    EXPECT_THROW(StringRleDecoder::decodeAll(stringPastEnd), CrdtError);
}

TEST(RleColumnTest, HugeRunsAreNotExpandedBeyondTheRowLimit) {
    Bytes bytes = hex("ff ff ff ff ff ff ff ff 3f 01");  // a run of 2^62 - 1 ones
    UintRleDecoder decoder(bytes);
    // Taking one row costs nothing however long the run is; it is decodeAll, which stores the
    // rows, that needs a limit.
    EXPECT_EQ(decoder.next(), 1u);
    EXPECT_FALSE(decoder.done());
    EXPECT_THROW(UintRleDecoder::decodeAll(bytes, false, 1000), CrdtError);
    // The header decodes to 65 above the i64 minimum, so it claims 2^63 - 65 values where one byte
    // follows.
    Bytes literal = hex("c1 80 80 80 80 80 80 80 80 7f 01");  // i64-min-length literal
    EXPECT_THROW(UintRleDecoder::decodeAll(literal, false, 1000), CrdtError);
}

TEST(DeltaColumnTest, EncodesDifferencesCanonically) {
    using Ints = std::vector<std::optional<std::int64_t>>;
    struct Case {
        Ints values;
        const char* bytes;
    } cases[] = {
        {{3, 4, 5, 6, 9, 7, 8}, "7f 03 03 01 7d 03 7e 01"},
        {{1, 2, 3, 4}, "04 01"},
        {{null, 5, null, 6}, "00 01 7f 05 00 01 7f 01"},
        {{0, 0}, "02 00"},
        {{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()},
         "7e ff ff ff ff ff ff ff ff ff 00 01"},
    };
    // The rows are stored as differences from the last value, starting from 0: 3, 4, 5, 6, 9, 7, 8
    // become 3, 1, 1, 1, 3, -2, 1. A null leaves that last value alone, so 6 after 5 and a null is
    // stored as 1. From the i64 maximum to the minimum the difference wraps to 1, and decoding
    // must wrap back.
    for (const auto& c : cases) {
        DeltaEncoder encoder;
        for (const auto& value : c.values) encoder.append(value);
        Bytes bytes = encoder.finish();
        EXPECT_EQ(toSpacedHex(bytes), c.bytes);
        EXPECT_EQ(DeltaDecoder::decodeAll(bytes, true), c.values) << c.bytes;
    }
    // Two runs of one with difference 1, meaning 1, 2; the encoder would join them as 02 01.
    Bytes nonCanonical = hex("01 01 01 01");
    EXPECT_EQ(DeltaDecoder::decodeAll(nonCanonical, false).size(), 2u);
    EXPECT_THROW(DeltaDecoder::decodeAll(nonCanonical, true), CrdtError);
}

TEST(BooleanColumnTest, EncodesAlternatingCountsStartingWithFalse) {
    struct Case {
        std::vector<bool> values;
        const char* bytes;
    } cases[] = {
        {{}, ""},
        {{true, true, false, false, false}, "00 02 03"},
        {{false}, "01"},
        {{true}, "00 01"},
        {{false, false, true}, "02 01"},
        {{false, true, false, true}, "01 01 01 01"},
    };
    // The counts alternate between false and true with no marker, so a column that begins with
    // true needs a leading 00 for its zero falses.
    for (const auto& c : cases) {
        BooleanEncoder encoder;
        for (bool value : c.values) encoder.append(value);
        Bytes bytes = encoder.finish();
        EXPECT_EQ(toSpacedHex(bytes), c.bytes);
        EXPECT_EQ(BooleanDecoder::decodeAll(bytes, true), c.values) << c.bytes;
    }
    BooleanEncoder repeated;
    repeated.appendRepeated(false, 3);
    repeated.appendRepeated(true, 200);
    // A count can take several bytes: 200 is 128 + 72, written c8 01.
    EXPECT_EQ(toSpacedHex(repeated.finish()), "03 c8 01");
}

TEST(BooleanColumnTest, CanonicalModeRejectsZeroCountsAfterTheFirstAndAtTheEnd) {
    struct Case {
        const char* bytes;
        std::vector<bool> lenientValues;
    } cases[] = {
        {"00", {}},
        {"01 00", {false}},
        {"01 00 01", {false, false}},
        {"00 00 01", {false}},
    };
    for (const auto& c : cases) {
        Bytes bytes = hex(c.bytes);
        // A zero count adds no rows but still switches the value: 01 00 01 is one false, no true,
        // one false, which the encoder would write as 02.
        EXPECT_EQ(BooleanDecoder::decodeAll(bytes, false), c.lenientValues) << c.bytes;
        EXPECT_THROW(BooleanDecoder::decodeAll(bytes, true), CrdtError) << c.bytes;
    }
    // A count whose continuation bit promises a byte that is not there, refused in either mode.
    Bytes truncated = hex("80");
    EXPECT_THROW(BooleanDecoder::decodeAll(truncated), CrdtError);
    BooleanDecoder absent{ByteView{}};
    EXPECT_TRUE(absent.done());
    // Booleans have no null, so a row past the end reads as false.
    EXPECT_FALSE(absent.next());
}

}  // namespace
}  // namespace crdt
