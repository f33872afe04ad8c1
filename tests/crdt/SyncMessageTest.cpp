#include "SyncFixture.h"

#include "crdt/CrdtError.h"
#include "crdt/sync/SyncMessage.h"

#include <gtest/gtest.h>

namespace crdt {
namespace {

using synctest::fromHex;
using synctest::toHex;

TEST(SyncMessage, DecodesReferenceMessagesAndReEncodesThemByteForByte) {
    auto messages = synctest::loadReferenceMessages();
    ASSERT_GE(messages.size(), 10u);
    for (const auto& reference : messages) {
        SyncMessage message = SyncMessage::decode(reference.bytes);
        EXPECT_EQ(message.heads, reference.heads);
        EXPECT_EQ(message.need, reference.need);
        ASSERT_EQ(message.have.size(), reference.have.size());
        for (std::size_t i = 0; i < message.have.size(); ++i) {
            EXPECT_EQ(message.have[i].lastSync, reference.have[i].lastSync);
            EXPECT_EQ(toHex(message.have[i].bloom.encode()), toHex(reference.have[i].bloom));
        }
        EXPECT_EQ(message.changes, reference.changes);
        // Every 3.5 message ends in the flags field saying: sync reset understood.
        ASSERT_TRUE(message.flags.has_value());
        EXPECT_EQ(message.flagBits(), SyncMessage::flagSupportsSyncReset);
        EXPECT_EQ(toHex(message.encode()), toHex(reference.bytes));
    }
}

TEST(SyncMessage, EncodesTheFirstMessageOfAnEmptyDocument) {
    SyncMessage message;
    message.have.push_back(SyncHave{});
    EXPECT_EQ(toHex(message.encode()), "42000001000000");
    message.flags = fromHex("0284");
    EXPECT_EQ(toHex(message.encode()), "42000001000000020284");
}

TEST(SyncMessage, ReadsTheFlagsField) {
    struct Case {
        const char* bytes;
        bool present;
        std::uint8_t bits;
    };
    const Case cases[] = {
        {"42000001000000", false, 0},
        {"4200000100000000", true, 0},                 // present but empty: still says 0x43 is understood
        {"42000001000000020102", true, 0},             // the older capability list
        {"42000001000000020285", true, 0x05},          // sync reset
        {"42000001000000020286", true, 0x06},          // read-only
        {"4200000100000002028401", true, 0x04},        // bytes after the field are ignored
    };
    for (const Case& c : cases) {
        SyncMessage message = SyncMessage::decode(fromHex(c.bytes));
        EXPECT_EQ(message.flags.has_value(), c.present) << c.bytes;
        EXPECT_EQ(message.flagBits(), c.bits) << c.bytes;
    }
}

TEST(SyncMessage, KeepsEmptyChangeEntries) {
    SyncMessage message = SyncMessage::decode(fromHex("4200000100000100"));
    ASSERT_EQ(message.changes.size(), 1u);
    EXPECT_TRUE(message.changes.front().empty());
}

TEST(SyncMessage, RejectsMalformedMessages) {
    const char* cases[] = {
        "",                                // nothing at all
        "44000001000000",                  // unknown type
        "42",                              // heads missing
        "4201",                            // a head announced, none present
        "4201" "00112233",                 // a head cut short
        "4280000001000000",                // head count not in shortest form
        "42ffffffffffffffffff01",          // head count beyond 64 bits
        "42ffffffff0f",                    // four billion heads announced
        "420000",                          // have missing
        "42000005",                        // five haves announced, no bytes for them
        "4200000100",                      // bloom length missing
        "420000010005010a07",              // bloom length past the end
        "4200000100040101ffff00",          // malformed bloom
        "420000010000",                    // changes count missing
        "42000001000001",                  // a change announced, none present
        "4200000100000105aabb",            // change length past the end
        "42000001000000050284",            // flags length past the end
        "420000010000008080808080808080808001",  // flags length beyond 64 bits
    };
    for (const char* text : cases) {
        EXPECT_THROW(SyncMessage::decode(fromHex(text)), CrdtError) << text;
    }
}

}  // namespace
}  // namespace crdt
