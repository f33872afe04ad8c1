// Sync between our engine and the reference implementation (a Node process running peer.mjs):
// both sides must end with the same heads and the same value.
#include "NodePeer.h"

#include "crdt/Document.h"
#include "crdt/sync/Sync.h"
#include "crdt/sync/SyncMessage.h"

#include <gtest/gtest.h>

#include <sstream>

namespace crdt {
namespace {

using interop::NodePeer;

std::string toHex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

Bytes fromHex(const std::string& text) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string headsText(const Document& doc) {
    std::string text;
    for (const ChangeHash& head : doc.heads()) text += (text.empty() ? "" : ",") + head.hex();
    return text.empty() ? "-" : text;
}

std::string jsonString(const std::string& text) {
    std::ostringstream out;
    out << '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') out << '\\' << c;
        else if (c < 0x20) out << "\\u00" << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
        else out << c;
    }
    out << '"';
    return out.str();
}

// The value as JSON with sorted keys, written the way peer.mjs writes the reference's value.
// Covers what the tests write: maps, lists, strings and integers.
std::string json(const Document& doc, const Value& value);

std::string json(const Document& doc, const ObjRef& object) {
    std::string out;
    if (object.type == ObjType::List) {
        for (std::size_t i = 0; i < doc.length(object.id); ++i) {
            out += (i ? "," : "") + json(doc, *doc.get(object.id, i));
        }
        return "[" + out + "]";
    }
    if (object.type == ObjType::Text) return "{\"text\":" + jsonString(doc.text(object.id)) + "}";
    for (const std::string& key : doc.keys(object.id)) {
        out += (out.empty() ? "" : ",") + jsonString(key) + ":" + json(doc, *doc.get(object.id, key));
    }
    return "{" + out + "}";
}

std::string json(const Document& doc, const Value& value) {
    if (auto* object = std::get_if<ObjRef>(&value)) return json(doc, *object);
    if (auto* text = std::get_if<std::string>(&value)) return jsonString(*text);
    if (auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
    if (auto* number = std::get_if<std::uint64_t>(&value)) return std::to_string(*number);
    if (auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
    if (std::holds_alternative<Null>(value)) return "null";
    return "\"<unexpected value kind>\"";
}

std::string json(const Document& doc) { return json(doc, ObjRef{ObjType::Map, ObjId::root()}); }

// The same edits peer.mjs makes for "edit <count> <tag>": one change each, writing a key and
// appending to a list named after the tag.
void edit(Document& doc, int count, const std::string& tag) {
    for (int i = 0; i < count; ++i) {
        Transaction tx = doc.transaction();
        tx.put(ObjId::root(), tag + std::to_string(i % 16), Value{std::int64_t{i}});
        ObjId list;
        auto existing = doc.get(ObjId::root(), tag);
        if (existing && std::holds_alternative<ObjRef>(*existing)) {
            list = std::get<ObjRef>(*existing).id;
        } else {
            list = tx.putObject(ObjId::root(), tag, ObjType::List);
        }
        tx.insert(list, doc.length(list), Value{tag + "-" + std::to_string(i)});
        tx.commit();
    }
}

struct Exchange {
    int rounds = 0;
    int messages = 0;
};

// Alternates messages (ours first) until neither side has anything to send.
Exchange syncWithPeer(Document& ours, SyncState& state, NodePeer& peer) {
    Exchange exchange;
    while (exchange.rounds < 100) {
        ++exchange.rounds;
        bool sent = false;
        if (auto message = generateSyncMessage(ours, state)) {
            EXPECT_EQ(peer.call("receive " + toHex(*message)), "ok");
            sent = true;
            ++exchange.messages;
        }
        std::string reply = peer.call("generate");
        if (reply != "-") {
            receiveSyncMessage(ours, state, fromHex(reply));
            sent = true;
            ++exchange.messages;
        }
        if (!sent) return exchange;
    }
    ADD_FAILURE() << "sync with the reference did not settle";
    return exchange;
}

void expectConverged(const Document& ours, NodePeer& peer) {
    EXPECT_EQ(headsText(ours), peer.call("heads"));
    EXPECT_EQ(json(ours), peer.call("value"));
}

class SyncInterop : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(peer.call("new 0b0b0b0b"), "ok"); }

    Document ours{ActorId{0x0a, 0x0a, 0x0a, 0x0a}};
    SyncState state;
    NodePeer peer;
};

TEST_F(SyncInterop, BothEmpty) {
    Exchange exchange = syncWithPeer(ours, state, peer);
    expectConverged(ours, peer);
    EXPECT_TRUE(ours.heads().empty());
    EXPECT_LE(exchange.rounds, 3);
}

TEST_F(SyncInterop, OursEmpty) {
    peer.call("edit 20 theirs");
    syncWithPeer(ours, state, peer);
    expectConverged(ours, peer);
    EXPECT_EQ(ours.changeCount(), 20u);
}

TEST_F(SyncInterop, TheirsEmpty) {
    edit(ours, 20, "ours");
    syncWithPeer(ours, state, peer);
    expectConverged(ours, peer);
}

TEST_F(SyncInterop, Diverged) {
    edit(ours, 10, "base");
    syncWithPeer(ours, state, peer);
    edit(ours, 7, "ours");
    peer.call("edit 5 theirs");
    // Both sides also write the same keys concurrently: the winner must be the same on both.
    edit(ours, 3, "base");
    peer.call("edit 4 base");
    syncWithPeer(ours, state, peer);
    expectConverged(ours, peer);
    EXPECT_EQ(ours.changeCount(), 29u);
}

TEST_F(SyncInterop, OpeningMessagesMatchTheReferenceByteForByte) {
    // Same document on both sides: the opening message (heads, a bloom filter over every change,
    // flags) must come out identical.
    for (int size : {0, 1, 40}) {
        edit(ours, size, "ours" + std::to_string(size));
        peer.call("edit 3 theirs" + std::to_string(size));
        syncWithPeer(ours, state, peer);
        SyncState fresh;
        peer.call("fresh");
        EXPECT_EQ(toHex(*generateSyncMessage(ours, fresh)), peer.call("generate")) << size;
        // The reference answers a message of ours the way it answers its own.
        state = SyncState{};
        peer.call("fresh");
        syncWithPeer(ours, state, peer);
    }
    expectConverged(ours, peer);
}

TEST_F(SyncInterop, EachSideAThousandChangesAhead) {
    edit(ours, 5, "base");
    syncWithPeer(ours, state, peer);
    edit(ours, 1000, "ours");
    peer.call("edit 1000 theirs");
    Exchange exchange = syncWithPeer(ours, state, peer);
    expectConverged(ours, peer);
    EXPECT_EQ(ours.changeCount(), 2005u);
    EXPECT_LE(exchange.rounds, 4);
}

TEST_F(SyncInterop, EachSideAThousandChangesAheadWithFreshStates) {
    edit(ours, 1000, "ours");
    peer.call("edit 1000 theirs");
    Exchange exchange = syncWithPeer(ours, state, peer);
    expectConverged(ours, peer);
    EXPECT_EQ(ours.changeCount(), 2000u);
    EXPECT_LE(exchange.rounds, 4);
}

TEST_F(SyncInterop, LostMessageThenFreshStates) {
    edit(ours, 10, "base");
    syncWithPeer(ours, state, peer);
    edit(ours, 6, "ours");
    peer.call("edit 6 theirs");
    // Our first message arrives; the reference's answer (with its changes) is lost.
    ASSERT_EQ(peer.call("receive " + toHex(*generateSyncMessage(ours, state))), "ok");
    ASSERT_NE(peer.call("generate"), "-");
    // Each side now waits for the other.
    EXPECT_FALSE(generateSyncMessage(ours, state));
    EXPECT_EQ(peer.call("generate"), "-");
    // The connection is re-established: both start new sessions.
    state = SyncState{};
    peer.call("fresh");
    syncWithPeer(ours, state, peer);
    expectConverged(ours, peer);
    EXPECT_EQ(ours.changeCount(), 22u);
}

TEST_F(SyncInterop, LostMessageOfOursThenFreshStates) {
    edit(ours, 8, "ours");
    peer.call("edit 8 theirs");
    ASSERT_TRUE(generateSyncMessage(ours, state));  // never delivered
    ASSERT_EQ(peer.call("generate").substr(0, 2), "42");
    state = SyncState{};
    peer.call("fresh");
    syncWithPeer(ours, state, peer);
    expectConverged(ours, peer);
}

TEST_F(SyncInterop, ReferenceLostItsDataWhileWeKeptOurState) {
    edit(ours, 12, "ours");
    syncWithPeer(ours, state, peer);
    peer.call("new 0c0c0c0c");  // an empty document and a new session on their side
    syncWithPeer(ours, state, peer);
    expectConverged(ours, peer);
    EXPECT_EQ(peer.call("heads"), headsText(ours));
}

TEST_F(SyncInterop, WeLostOurDataWhileTheReferenceKeptItsState) {
    peer.call("edit 12 theirs");
    syncWithPeer(ours, state, peer);
    peer.call("edit 1 theirs");
    // We come back empty with a new session; the reference still believes we hold its changes,
    // so we must tell it to start over.
    ours = Document(ActorId{0x0d, 0x0d});
    state = SyncState{};
    std::string first = peer.call("generate");
    ASSERT_NE(first, "-");
    receiveSyncMessage(ours, state, fromHex(first));
    syncWithPeer(ours, state, peer);
    expectConverged(ours, peer);
    EXPECT_EQ(ours.changeCount(), 13u);
}

TEST_F(SyncInterop, MalformedMessageFromThePeerSideIsRejectedCleanly) {
    EXPECT_EQ(peer.call("receive 4201aa").substr(0, 5), "error");
    EXPECT_THROW(receiveSyncMessage(ours, state, fromHex("4201aa")), CrdtError);
    syncWithPeer(ours, state, peer);
    expectConverged(ours, peer);
}

}  // namespace
}  // namespace crdt
