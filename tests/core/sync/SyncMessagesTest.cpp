/*
 * Pins the JSON text of the sync protocol in both directions: client messages are encoded and
 * compared with exact strings, relay messages are decoded from literal text and compared with
 * expected values. Each wrapper holds one of several message structs, and the "type" member
 * decides which one a text becomes. Relay structs carry that type string as their first field,
 * while client structs leave it to the encoder. Round trips then tie encode and decode together,
 * and bad input must end in a JSONDecodingError of a given kind. The tests share no state, so
 * their order doesn't matter.
 */
#include "core/sync/SyncMessages.h"

#include "core/json/JSONValue.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace folivar {
namespace {

using Relay = SyncRelayMessage;
using Client = SyncClientMessage;

// Member names in the order they were written.
std::vector<std::string> memberOrder(const std::string& text) {
    std::vector<std::string> names;
    const boost::json::value root = boost::json::parse(text);
    // A Boost.JSON object iterates in insertion order, so the keys come out as they stood in the
    // text. A text whose root isn't an object throws here.
    for (const auto& member : root.as_object()) names.emplace_back(member.key());
    return names;
}

TEST(SyncClientMessageTest, EncodesTypeFirstThenFieldsInOrder) {
    const std::string start = Client{Client::SyncStartMessage{"S", {{"k", {"ab01", "cd"}}}}}.encode();
    EXPECT_EQ(start, R"({"type":"sync_start","store":"S","heads":{"k":["ab01","cd"]}})");

    // An empty map is still written, as "heads":{}, not left out. The extra parentheses keep the
    // commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ((Client{Client::SyncStartMessage{"_system:u1", {}}}.encode()),
              R"({"type":"sync_start","store":"_system:u1","heads":{}})");

    // With std::nullopt for the deletions the member is absent from the text, not written as null.
    const std::string changes = Client{Client::ChangesMessage{"S", {{"k1", "AAE="}, {"k2", "Ag=="}}, std::nullopt}}.encode();
    EXPECT_EQ(changes, R"({"type":"changes","store":"S","changes":[{"doc":"k1","data":"AAE="},{"doc":"k2","data":"Ag=="}]})");
    EXPECT_EQ(memberOrder(changes), (std::vector<std::string>{"type", "store", "changes"}));

    // The opposite case: a deletions list that is set appears after "changes", and the empty
    // "changes" list stays in the text as [].
    EXPECT_EQ((Client{Client::ChangesMessage{"S", {}, std::vector<std::string>{"gone"}}}.encode()),
              R"({"type":"changes","store":"S","changes":[],"deletions":["gone"]})");
}

TEST(SyncClientMessageTest, DecodesWhatItEncodes) {
    // Covers a document with no heads ("b"), which must survive as an empty list, and deletions
    // both unset and set, which must stay distinguishable.
    const Client messages[] = {
        {Client::SyncStartMessage{"S", {{"a", {"01"}}, {"b", {}}}}},
        {Client::ChangesMessage{"S", {{"k", "AA=="}}, std::nullopt}},
        {Client::ChangesMessage{"S", {}, std::vector<std::string>{"x", "y"}}},
    };
    for (const Client& message : messages) EXPECT_EQ(Client::decode(message.encode()), message) << message.encode();

    // For this optional member an explicit null reads the same as a missing one. Required arrays
    // are stricter: null for "relayNeeds" is a type mismatch in the relay tests below.
    EXPECT_EQ(Client::decode(R"({"type":"changes","store":"S","changes":[],"deletions":null})"),
              (Client{Client::ChangesMessage{"S", {}, std::nullopt}}));
    // "sync_diff" is a valid type for the relay wrapper but not for this one, so each direction
    // accepts only its own set of types.
    try {
        Client::decode(R"({"type":"sync_diff","store":"S"})");
        FAIL() << "decoded an unknown type";
    } catch (const JSONDecodingError& error) {
        EXPECT_EQ(error.message(), "Unknown type: sync_diff");
    }
}

TEST(SyncRelayMessageTest, DecodesEveryCase) {
    struct Case {
        const char* text;
        Relay expected;
    };
    // Besides one text or more per type, the rows cover "type" written last, "data" before "doc",
    // empty lists, an empty data string and a member the decoder doesn't know. Data is kept as
    // plain text: the row that isn't base64 decodes unchanged.
    const Case cases[] = {
        {R"({"type":"sync_diff","store":"S","clientNeeds":[],"relayNeeds":["k"]})",
         {Relay::SyncDiffMessage{"sync_diff", "S", {}, {"k"}}}},
        {R"({"type":"changes","store":"S","changes":[]})", {Relay::ChangesMessage{"changes", "S", {}}}},
        {R"({"store":"_system:u","changes":[{"data":"AQ==","doc":"k"}],"type":"changes"})",
         {Relay::ChangesMessage{"changes", "_system:u", {{"k", "AQ=="}}}}},
        {R"({"type":"sync_complete","store":"S","heads":{"k":["aa","bb"],"e":[]}})",
         {Relay::SyncCompleteMessage{"sync_complete", "S", {{"k", {"aa", "bb"}}, {"e", {}}}}}},
        {R"({"type":"live_changes","store":"S","changes":[{"doc":"a","data":"AA=="}]})",
         {Relay::LiveChangesMessage{"live_changes", "S", {{"a", "AA=="}}}}},
        {R"({"type":"live_documents","store":"S","documents":[{"doc":"a","data":"AA=="},{"doc":"b","data":""}]})",
         {Relay::LiveDocumentsMessage{"live_documents", "S", {{"a", "AA=="}, {"b", ""}}}}},
        {R"({"type":"live_incremental","store":"S","changes":[{"doc":"a","data":"not base64 is fine here"}]})",
         {Relay::LiveIncrementalMessage{"live_incremental", "S", {{"a", "not base64 is fine here"}}}}},
        {R"({"type":"live_deletions","store":"S","deletions":[],"unknownMember":{"x":[1,2]}})",
         {Relay::LiveDeletionsMessage{"live_deletions", "S", {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Relay decoded = Relay::decode(c.text);
        EXPECT_EQ(decoded, c.expected);
        // Compares values, not texts, because member order and unknown members needn't survive:
        // the row with "type" last is encoded with it first.
        EXPECT_EQ(Relay::decode(decoded.encode()), decoded);
    }
}

TEST(SyncRelayMessageTest, EncodesStoredTypeFirst) {
    // The type string is passed in as the struct's first field, and the encoder must put it ahead
    // of "store".
    const std::string text = Relay{Relay::SyncDiffMessage{"sync_diff", "S", {"a"}, {"b"}}}.encode();
    EXPECT_EQ(text, R"({"type":"sync_diff","store":"S","clientNeeds":["a"],"relayNeeds":["b"]})");
}

TEST(SyncRelayMessageTest, RejectsWhatIsNotOneOfItsMessages) {
    using Kind = JSONDecodingError::Kind;
    struct Case {
        // A std::string, because one row starts with a NUL byte: its explicit length of 4 keeps
        // the bytes that a C string would drop.
        std::string text;
        Kind kind;
        std::string message;  // empty: any
    };
    // Kinds follow the failure: unparsable text or an unknown type is dataCorrupted, an absent
    // required member is keyNotFound, and a member or root of the wrong JSON type is typeMismatch.
    // Type names match case-sensitively, so "Live_changes" is unknown. Messages name the full
    // path, as in "changes[0].data" for the first entry's missing member.
    const Case cases[] = {
        {R"({"type":"Live_changes","store":"S","changes":[]})", Kind::dataCorrupted, "Unknown type: Live_changes"},
        {R"({"type":"share_list_response","requestId":"R","permissions":[]})", Kind::dataCorrupted,
         "Unknown type: share_list_response"},
        {R"({"type":"","store":"S"})", Kind::dataCorrupted, "Unknown type: "},
        {R"({"store":"S","clientNeeds":[],"relayNeeds":[]})", Kind::keyNotFound, R"(No value associated with key "type")"},
        {R"({"type":7})", Kind::typeMismatch, ""},
        {R"({"type":"sync_diff","store":"S","clientNeeds":[]})", Kind::keyNotFound,
         R"(No value associated with key "relayNeeds")"},
        {R"({"type":"sync_diff","store":"S","clientNeeds":[],"relayNeeds":null})", Kind::typeMismatch,
         R"(Expected an array for key "relayNeeds" but found null)"},
        {R"({"type":"sync_diff","clientNeeds":[],"relayNeeds":[]})", Kind::keyNotFound, ""},
        {R"({"type":"sync_diff","store":1,"clientNeeds":[],"relayNeeds":[]})", Kind::typeMismatch, ""},
        {R"({"type":"sync_diff","store":"S","clientNeeds":[1],"relayNeeds":[]})", Kind::typeMismatch,
         R"(Expected a string for key "clientNeeds[0]" but found a number)"},
        {R"({"type":"changes","store":"S","changes":[{"doc":"k"}]})", Kind::keyNotFound,
         R"(No value associated with key "changes[0].data")"},
        {R"({"type":"changes","store":"S","changes":["k"]})", Kind::typeMismatch, ""},
        {R"({"type":"live_documents","store":"S","changes":[]})", Kind::keyNotFound, ""},
        {R"({"type":"sync_complete","store":"S","heads":{"k":"aa"}})", Kind::typeMismatch, ""},
        {R"({"type":"sync_complete","store":"S","heads":[]})", Kind::typeMismatch, ""},
        {R"(["sync_diff"])", Kind::typeMismatch, "Expected an object but found an array"},
        {R"("sync_diff")", Kind::typeMismatch, ""},
        {"null", Kind::typeMismatch, ""},
        {R"({"type":"sync_diff",)", Kind::dataCorrupted, ""},
        {"", Kind::dataCorrupted, ""},
        {std::string("\x00\xff\xfe{", 4), Kind::dataCorrupted, ""},
        {std::string(100, '[') + std::string(100, ']'), Kind::dataCorrupted, ""},  // deeper than the reader allows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Names the row in any failure below, since the loop shares its assertions between all
        // rows.
        try {
            Relay::decode(c.text);
            // ADD_FAILURE lets the loop go on to the next row, where FAIL would return from the
            // test.
            ADD_FAILURE() << "decoded";
        } catch (const JSONDecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.diagnostic();
            if (!c.message.empty()) {
                EXPECT_EQ(error.message(), c.message);
            }
        }
    }
}

}  // namespace
}  // namespace folivar
