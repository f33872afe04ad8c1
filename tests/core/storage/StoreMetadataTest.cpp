/*
 * Pins down the forms in which store metadata leaves memory: file text with createdAt in seconds
 * since 2001, a page dictionary with whole milliseconds since 1970, and a synced record of name
 * and sorted tags. Decoding tests feed literal JSON to decode; encoding tests parse the output
 * again with parseObject, so member order and spacing do not matter. The time tests guard the
 * conversions between these forms, where a double can cost a millisecond. The last test fixes the
 * error texts.
 */
#include "core/storage/StoreError.h"
#include "core/storage/StoreMetadata.h"
#include "core/storage/SyncedStoreMetadata.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace folivar {
namespace {

using namespace std::chrono;

boost::json::object parseObject(const std::string& text) { return boost::json::parse(text).as_object(); }

TEST(StoreMetadata, DecodesOptionalMembersAsDefaultsAndWritesFlagBackWithoutOwner) {
    auto metadata = StoreMetadata::decode(R"({"id":"S1","name":"Work","tags":["x"],"createdAt":0})");
    EXPECT_EQ(metadata.id, "S1");
    EXPECT_EQ(metadata.name, "Work");
    EXPECT_EQ(metadata.tags, std::set<std::string>{"x"});
    EXPECT_FALSE(metadata.isOfflineOnly);
    EXPECT_FALSE(metadata.ownerUserId);

    auto written = parseObject(metadata.encode());
    // The flag is written even when the input lacked it, while an absent owner leaves no member at
    // all, not a null. ASSERT stops here because at() below throws on a missing member.
    ASSERT_TRUE(written.contains("isOfflineOnly"));
    EXPECT_EQ(written.at("isOfflineOnly"), false);
    EXPECT_FALSE(written.contains("ownerUserId"));
}

TEST(StoreMetadata, NullOptionalMembersReadAsAbsent) {
    // Null is accepted only for the optional members; a null id is among the malformed cases
    // further down.
    auto metadata = StoreMetadata::decode(
        R"({"id":"S1","name":"n","tags":[],"createdAt":1,"isOfflineOnly":null,"ownerUserId":null})");
    EXPECT_FALSE(metadata.isOfflineOnly);
    EXPECT_FALSE(metadata.ownerUserId);
}

TEST(StoreMetadata, DuplicateTagsCollapse) {
    auto metadata = StoreMetadata::decode(R"({"id":"S","name":"n","tags":["a","a","b"],"createdAt":0})");
    EXPECT_EQ(metadata.tags, (std::set<std::string>{"a", "b"}));
}

TEST(StoreMetadata, UnknownMembersAreIgnoredAndDroppedOnWrite) {
    auto metadata = StoreMetadata::decode(R"({"id":"S","name":"n","tags":[],"createdAt":0,"color":"red"})");
    // Decoding keeps no trace of the extra member, so rewriting a file loses whatever this type
    // does not know.
    EXPECT_FALSE(parseObject(metadata.encode()).contains("color"));
}

TEST(StoreMetadata, RoundTripsEveryField) {
    // The 123 ms part would expose an encoding that keeps whole seconds only.
    StoreMetadata metadata{"ID-1", "Name é", {"b", "a"}, true, Timestamp(milliseconds(1'700'000'000'123)), "user-7"};
    auto back = StoreMetadata::decode(metadata.encode());
    EXPECT_EQ(back.id, metadata.id);
    EXPECT_EQ(back.name, metadata.name);
    EXPECT_EQ(back.tags, metadata.tags);
    EXPECT_TRUE(back.isOfflineOnly);
    EXPECT_EQ(back.ownerUserId, "user-7");
    EXPECT_EQ(back.createdAt, metadata.createdAt);
    EXPECT_EQ(StoreMetadata::millisecondsSince1970(back.createdAt), 1'700'000'000'123);
}

TEST(StoreMetadata, MalformedFilesFailToDecode) {
    const char* cases[] = {
        R"({"name":"n","tags":[],"createdAt":0})",                        // no id
        R"({"id":"S","tags":[],"createdAt":0})",                          // no name
        R"({"id":"S","name":"n","createdAt":0})",                         // no tags
        R"({"id":"S","name":"n","tags":[]})",                             // no createdAt
        R"({"id":"S","name":"n","tags":[],"createdAt":"2024-01-01"})",    // date as text
        R"({"id":7,"name":"n","tags":[],"createdAt":0})",                 // id not a string
        R"({"id":null,"name":"n","tags":[],"createdAt":0})",              // required member null
        R"({"id":"S","name":"n","tags":[1],"createdAt":0})",              // tag not a string
        R"({"id":"S","name":"n","tags":"a","createdAt":0})",              // tags not an array
        R"({"id":"S","name":"n","tags":[],"createdAt":0,"isOfflineOnly":1})",
        R"({"id":"S","name":"n","tags":[],"createdAt":0,"ownerUserId":5})",
        R"({"id":"S","name":"n","tags":[],"createdAt":1e300})",           // no representable time
        R"([1,2])",
        R"({"id":"S",)",
        "",
    };
    for (const char* text : cases) {
        // Broken JSON, a wrong root type and a bad member must all surface as the same exception
        // type, so callers need not handle parser errors separately. 1e300 is a valid JSON number,
        // but it must be refused before conversion because it fits no timestamp.
        EXPECT_THROW(StoreMetadata::decode(text), MetadataDecodingError) << text;
    }
}

TEST(StoreMetadata, CreationTimeHasThreeEncodings) {
    // 1,700,000,000 seconds after 1970 is 721,692,800 seconds after 2001.
    Timestamp t(seconds(1'700'000'000));
    EXPECT_DOUBLE_EQ(StoreMetadata::secondsSince2001(t), 721'692'800.0);
    EXPECT_EQ(StoreMetadata::millisecondsSince1970(t), 1'700'000'000'000);

    // 2001-01-01 00:00:00.250 is written as 0.25 and handed to pages in whole ms since 1970.
    StoreMetadata metadata{"S", "n", {}, false, Timestamp(seconds(978'307'200) + milliseconds(250)), {}};
    auto file = parseObject(metadata.encode());
    // to_number accepts integer and floating-point values alike, so the check does not depend on
    // which kind the parser chose.
    EXPECT_DOUBLE_EQ(file.at("createdAt").to_number<double>(), 0.25);
    auto page = metadata.toDictionary();
    // Integers and doubles are distinct kinds in Boost.JSON, so an equal value held as a double
    // would fail here.
    EXPECT_TRUE(page.at("createdAt").is_int64());
    EXPECT_EQ(page.at("createdAt").as_int64(), 978'307'200'250);
}

TEST(StoreMetadata, PageFormCutsFractionTowardsZero) {
    EXPECT_EQ(StoreMetadata::millisecondsSince1970(Timestamp(microseconds(1'999))), 1);
    // -1.999 ms becomes -1; rounding down would give -2.
    EXPECT_EQ(StoreMetadata::millisecondsSince1970(Timestamp(microseconds(-1'999))), -1);
    // A file time with a fraction of a millisecond.
    auto t = StoreMetadata::fromSecondsSince2001(0.0019);
    // 0.0019 s is 1.9 ms after the start of 2001, so the cut gives 978,307,200,000 + 1, where
    // rounding to nearest would give 2.
    EXPECT_EQ(StoreMetadata::millisecondsSince1970(t), 978'307'200'001);
}

TEST(StoreMetadata, FileTimeReadsBackToTheSameMillisecond) {
    // Times on whole milliseconds must not come back one millisecond short after the double.
    for (std::int64_t ms : {1'700'000'000'001LL, 1'765'432'109'999LL, 978'307'200'250LL, 0LL, 4'102'444'800'007LL}) {
        Timestamp t(milliseconds{ms});
        EXPECT_EQ(StoreMetadata::millisecondsSince1970(
                      StoreMetadata::fromSecondsSince2001(StoreMetadata::secondsSince2001(t))),
                  ms);
        EXPECT_EQ(StoreMetadata::millisecondsSince1970(StoreMetadata::fromMillisecondsSince1970(ms)), ms);
    }
}

TEST(StoreMetadata, PageDictionaryHasFiveEntriesAndNoOwner) {
    // The owner is set on purpose, so its absence from the page shows that it is withheld and not
    // merely empty.
    StoreMetadata metadata{"S", "n", {"t1", "t2"}, true, Timestamp(seconds(10)), "owner"};
    auto page = metadata.toDictionary();
    // The exact size makes any newly added member fail here until someone decides that pages may
    // see it.
    EXPECT_EQ(page.size(), 5u);
    EXPECT_FALSE(page.contains("ownerUserId"));
    EXPECT_EQ(page.at("id"), "S");
    EXPECT_EQ(page.at("name"), "n");
    EXPECT_EQ(page.at("isOfflineOnly"), true);
    EXPECT_EQ(page.at("tags").as_array().size(), 2u);
    EXPECT_EQ(page.at("createdAt").as_int64(), 10'000);
}

TEST(SyncedStoreMetadata, SortsAndReadsItsJSONRecord) {
    SyncedStoreMetadata synced("Work", {"b", "a", "Z", "é"});
    // The order is by bytes, not by language: "Z" (0x5A) comes before "a" (0x61), and "é" comes
    // last because its UTF-8 form starts with 0xC3.
    EXPECT_EQ(synced.tags, (std::vector<std::string>{"Z", "a", "b", "é"}));
    auto back = SyncedStoreMetadata::fromJSON(synced.toJSON());
    EXPECT_EQ(back, synced);
    // Each record lacks one of the two members, and neither gets a default.
    EXPECT_THROW(SyncedStoreMetadata::fromJSON(boost::json::parse(R"({"name":"n"})")), MetadataDecodingError);
    EXPECT_THROW(SyncedStoreMetadata::fromJSON(boost::json::parse(R"({"tags":[]})")), MetadataDecodingError);
}

TEST(StoreError, MessagesAreFixed) {
    EXPECT_EQ(StoreError::storeNotFound("abc").message(), "Store not found: abc");
    // what() must carry the same text as message(), for handlers that know only std::exception. It
    // returns a character pointer, so STREQ compares the text rather than addresses.
    EXPECT_STREQ(StoreError::storeNotFound("abc").what(), "Store not found: abc");
    EXPECT_EQ(StoreError::invalidMetadata().message(), "Invalid store metadata");
}

}  // namespace
}  // namespace folivar
