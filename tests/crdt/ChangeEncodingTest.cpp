/*
 * Pins the encoding of changes and documents to fixed hex strings. A commit yields a hash, that
 * hash is the key for fetching the encoded change, and save and load carry the document as a
 * whole. The three constants describe one and the same change, so an edit to one calls for
 * matching edits in the others.
 */
#include "SyncFixture.h"
#include "crdt/Change.h"
#include "crdt/Document.h"
#include "crdt/encoding/Chunk.h"

#include <gtest/gtest.h>

#include <string>

namespace crdt {
namespace {

using synctest::fromHex;
using synctest::toHex;

// One change putting x = 1 at the root, as the reference writes it (actor aabbccdd, time 0).
constexpr std::string_view kSingleChange =
    "856f4a83deb286580123"
    "0004aabbccdd0101000000"
    "061503340142025602570170027f0178017f017f14017f00";
// Its first four bytes, deb28658, also follow the magic bytes of the change as its checksum, and
// the full hash is stored in the document below as its one head.
constexpr std::string_view kSingleChangeHash = "deb286581665e328e22c72b8f4c8610a4725acb566f2fd02972638a665a0cd3d";
constexpr std::string_view kSingleChangeDocument =
    "856f4a833a09804f00620104aabbccdd01deb286581665e328e22c72b8f4c8610a4725acb566f2fd02972638a665a0cd3d06010203021302"
    "2302400256020815032102230234014202560257018001027f007f017f017f007f007f077f01787f007f01017f017f14017f0000";

TEST(ChangeEncoding, LocalChangeMatchesReferenceBytes) {
    Document doc(fromHex("aabbccdd"));
    auto tx = doc.transaction();
    tx.put(ObjId::root(), "x", std::int64_t{1});
    // The time is part of the hashed bytes, so a clock time here would change the hash and both
    // encodings from run to run.
    auto hash = tx.commit(0);
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash->hex(), kSingleChangeHash);
    EXPECT_EQ(toHex(*doc.encodedChange(*hash)), kSingleChange);
    EXPECT_EQ(toHex(doc.save()), kSingleChangeDocument);
}

TEST(ChangeEncoding, DocumentLoadsWithValueAndHeads) {
    Document doc = Document::load(fromHex(std::string(kSingleChangeDocument)));
    ASSERT_EQ(doc.heads().size(), 1u);
    EXPECT_EQ(doc.heads()[0].hex(), kSingleChangeHash);
    auto value = doc.get(ObjId::root(), "x");
    ASSERT_TRUE(value);
    EXPECT_EQ(std::get<std::int64_t>(*value), 1);
    EXPECT_EQ(toHex(doc.save()), kSingleChangeDocument);
}

TEST(ChangeEncoding, EmptyDocumentSavesAsReference) {
    Document doc;
    EXPECT_EQ(toHex(doc.save()), "856f4a83b81a9544000400000000");
    Document loaded = Document::load(doc.save());
    EXPECT_TRUE(loaded.heads().empty());
}

}  // namespace
}  // namespace crdt

namespace crdt {
namespace {

TEST(ChangeEncoding, CompressedChangeChunksApplyUnderTheirOriginalHash) {
    Document source(fromHex("0a0a"));
    auto tx = source.transaction();
    ObjId text = tx.putObject(ObjId::root(), "text", ObjType::Text);
    tx.splice(text, 0, 0, "a change long enough to be worth compressing, as other implementations do");
    auto hash = tx.commit(0);
    Bytes chunk = *source.encodedChange(*hash);
    Bytes compressed = compressChangeChunk(parseChunks(chunk).at(0));
    // Byte 8 is the chunk type, after four magic and four checksum bytes. A 2 here makes sure the
    // rest of the test really runs on a compressed chunk.
    ASSERT_EQ(compressed[8], 2);
    Document doc(fromHex("0b0b"));
    doc.applyChanges(ByteView(compressed));
    EXPECT_EQ(doc.heads(), source.heads());
    // The document hands back the plain chunk although it was given the compressed one.
    EXPECT_EQ(*doc.encodedChange(*hash), chunk);
    Document loaded = Document::load(compressed);
    auto loadedText = loaded.get(ObjId::root(), "text");
    ASSERT_TRUE(loadedText);
    EXPECT_EQ(loaded.text(std::get<ObjRef>(*loadedText).id), source.text(text));
}

}  // namespace
}  // namespace crdt
