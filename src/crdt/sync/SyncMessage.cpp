/*
 * Turns a sync message into bytes and back, with both directions walking the fields in one fixed
 * order: type, heads, need, have, changes, then the optional flags. No field is tagged, so a
 * change to the order or framing in encode() must be mirrored in decode(). Decoding fills a local
 * message, so a throw from the reader leaves the caller with nothing half filled.
 */
#include "crdt/sync/SyncMessage.h"

#include "crdt/sync/WireReader.h"

namespace crdt {
namespace {

constexpr std::size_t hashSize = 32;

std::vector<ChangeHash> readHashes(WireReader& reader) {
    // With 70 bytes left after the count, a count of 3 throws here, since only two hashes fit; the
    // reserve below thus stays bounded by the input.
    std::size_t count = reader.readCount(hashSize);
    std::vector<ChangeHash> hashes;
    hashes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) hashes.push_back(reader.readHash());
    return hashes;
}

void appendHashes(Bytes& out, const std::vector<ChangeHash>& hashes) {
    appendULeb(out, hashes.size());
    for (const ChangeHash& hash : hashes) out.insert(out.end(), hash.bytes.begin(), hash.bytes.end());
}

}  // namespace

Bytes SyncMessage::encode() const {
    Bytes out;
    out.push_back(type);
    appendHashes(out, heads);
    appendHashes(out, need);
    appendULeb(out, have.size());
    for (const SyncHave& entry : have) {
        appendHashes(out, entry.lastSync);
        appendLengthPrefixed(out, entry.bloom.encode());
    }
    appendULeb(out, changes.size());
    for (const Bytes& change : changes) appendLengthPrefixed(out, change);
    // Absent flags write nothing, while an empty field still writes a zero length byte, so
    // decode() can tell the two apart.
    if (flags) appendLengthPrefixed(out, *flags);
    return out;
}

SyncMessage SyncMessage::decode(ByteView bytes) {
    WireReader reader(bytes, "invalid sync message");
    SyncMessage message;
    message.type = reader.readByte();
    if (message.type != typeV1 && message.type != typeV2) reader.fail("unknown message type");
    message.heads = readHashes(reader);
    message.need = readHashes(reader);

    // Each have entry takes at least two bytes: an empty lastSync and an empty filter.
    std::size_t haveCount = reader.readCount(2);
    message.have.reserve(haveCount);
    for (std::size_t i = 0; i < haveCount; ++i) {
        SyncHave entry;
        entry.lastSync = readHashes(reader);
        entry.bloom = BloomFilter::decode(reader.readLengthPrefixed());
        message.have.push_back(std::move(entry));
    }

    std::size_t changeCount = reader.readCount(1);
    message.changes.reserve(changeCount);
    for (std::size_t i = 0; i < changeCount; ++i) {
        ByteView change = reader.readLengthPrefixed();
        // Copied, because the view points into the caller's input, which the message may outlive.
        message.changes.emplace_back(change.begin(), change.end());
    }

    // Anything after the flags field is ignored, as the reference ignores it.
    if (!reader.atEnd()) {
        ByteView flags = reader.readLengthPrefixed();
        message.flags = Bytes(flags.begin(), flags.end());
    }
    return message;
}

std::uint8_t SyncMessage::flagBits() const {
    std::uint8_t bits = 0;
    if (!flags) return bits;
    for (std::uint8_t byte : *flags) {
        // Bytes without 0x80 are skipped: 0x81, 0x04, 0x84 give 0x01 | 0x04 = 0x05.
        if (byte & 0x80) bits |= byte & 0x7f;
    }
    return bits;
}

}  // namespace crdt
