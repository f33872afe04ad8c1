// Stored scalars keep short data in place and long data on the heap; both must copy, move and
// compare by their bytes, and survive a document's copy, save and load.
#include "crdt/Document.h"
#include "crdt/OpValue.h"

#include <gtest/gtest.h>

#include <string>

namespace crdt {
namespace {

const std::string kData[] = {"", "a", std::string("\0b", 2), "eightchr", "ninechars", std::string(300, 'x').append("\xC3\xA9")};

TEST(OpValueTest, DataCopiesMovesAndComparesByItsBytes) {
    for (const std::string& data : kData) {
        OpValue value = OpValue::ofData(OpValue::String, data);
        EXPECT_EQ(value.data(), data);

        OpValue copy = value;
        EXPECT_EQ(copy.data(), data);
        EXPECT_EQ(copy, value);
        copy = OpValue::ofInt(3);  // the copy's data goes; the original keeps its own
        EXPECT_EQ(value.data(), data);

        OpValue moved = std::move(value);
        EXPECT_EQ(moved.data(), data);
        OpValue assigned = OpValue::ofData(OpValue::BytesType, "something else entirely");
        assigned = moved;
        EXPECT_EQ(assigned, moved);

        EXPECT_FALSE(OpValue::ofData(OpValue::String, data) == OpValue::ofData(OpValue::BytesType, data));
        EXPECT_FALSE(OpValue::ofData(OpValue::String, data) == OpValue::ofData(OpValue::String, data + "!"));
    }
    EXPECT_EQ(OpValue::ofInt(-5).asInt(), -5);
    EXPECT_EQ(OpValue::ofF64(0.0), OpValue::ofF64(-0.0));
}

TEST(OpValueTest, DocumentCopiesAndReloadsKeepEveryLengthOfString) {
    auto copy = std::make_unique<Document>(Bytes(16, 1));
    {
        Document original(Bytes(16, 1));
        auto tx = original.transaction();
        ObjId list = tx.putObject(ObjId::root(), "list", ObjType::List);
        for (std::size_t i = 0; i < std::size(kData); ++i) tx.insert(list, i, kData[i]);
        tx.put(ObjId::root(), "bytes", Bytes(20, 0xab));
        tx.commit(1);
        *copy = original;
    }  // the copy must not share the original's heap data
    Document reloaded = Document::load(copy->save());
    for (const Document* doc : {copy.get(), &reloaded}) {
        ObjId list = std::get<ObjRef>(*doc->get(ObjId::root(), "list")).id;
        auto values = doc->values(list);
        ASSERT_EQ(values.size(), std::size(kData));
        for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(std::get<std::string>(values[i]), kData[i]);
        EXPECT_EQ(std::get<Bytes>(*doc->get(ObjId::root(), "bytes")), Bytes(20, 0xab));
    }
}

}  // namespace
}  // namespace crdt
