/*
 * Pins the error texts, JSON forms and decoding failures of the bridge's message types. The tests
 * walk tables of cases, so a changed wording or member name shows up as a mismatch with literal
 * text. Batch records are built by their factories, encoded and decoded back, which checks both
 * directions against each other as well as against the fixed text. Malformed input is expected to
 * throw an error that carries its kind, the member concerned and a message.
 */
#include "core/bridge/BridgeMessage.h"

#include <gtest/gtest.h>

namespace folivar {
namespace {

TEST(BridgeError, MessagesAreFixedTextWithThePayload) {
    struct Case {
        BridgeError error;
        const char* message;
    } cases[] = {
        {BridgeError::unknownMessageType("frobnicate"), "Unknown message type: frobnicate"},
        {BridgeError::missingParameter("storeId"), "Missing required parameter: storeId"},
        {BridgeError::invalidParameter("key", "must not be empty"), "Invalid parameter 'key': must not be empty"},
        {BridgeError::storeNotFound("S1"), "Store not found: S1"},
        {BridgeError::documentNotFound("todo:1"), "Document not found: todo:1"},
        {BridgeError::operationFailed("Failed to serialize value to JSON"),
         "Operation failed: Failed to serialize value to JSON"},
        {BridgeError::storeAccessDenied("S2"), "Access denied to store: S2. The view is not configured for this store."},
        {BridgeError::invalidParameter("", ""), "Invalid parameter '': "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        // what() has to agree with message(), so a handler that reads only what() sees the same
        // text.
        EXPECT_STREQ(c.error.what(), c.message);
    }
    EXPECT_EQ(BridgeError::invalidParameter("key", "bad").diagnostic(), R"(invalidParameter("key", "bad"))");
    EXPECT_EQ(BridgeError::storeNotFound("S1").kind(), BridgeError::Kind::storeNotFound);
}

TEST(BatchRecords, JsonFormsRoundTrip) {
    struct Case {
        JSONValue json;
        const char* text;
    } cases[] = {
        {BatchOperation::set("S", "k", JSONObject{{"n", 1}}).toJSON(), R"({"key":"k","op":"set","storeId":"S","value":{"n":1}})"},
        {BatchOperation::set("S", "k", nullptr).toJSON(), R"({"key":"k","op":"set","storeId":"S","value":null})"},
        {BatchOperation::delete_("S", "k").toJSON(), R"({"key":"k","op":"delete","storeId":"S"})"},
        {BatchResult::success().toJSON(), R"({"ok":true})"},
        {BatchResult::failure("Store not found: S").toJSON(), R"({"error":"Store not found: S","ok":false})"},
    };
    // Members appear in alphabetical order and absent ones are left out: a delete has no "value"
    // and a success has no "error", while a set to null still writes "value":null.
    for (const auto& c : cases) EXPECT_EQ(c.json.encode(), c.text);

    for (const auto& operation : {BatchOperation::set("S", "k", JSONArray{1.5}), BatchOperation::set("S", "k", nullptr),
                                  BatchOperation::delete_("S", "k")}) {
        // Goes through text, so a null value must survive decoding as a present member and not
        // turn into a missing one.
        EXPECT_TRUE(BatchOperation::fromJSON(JSONValue::decode(operation.toJSON().encode())) == operation);
    }
    for (const auto& result : {BatchResult::success(), BatchResult::failure("boom")}) {
        EXPECT_TRUE(BatchResult::fromJSON(result.toJSON()) == result);
    }
    // An explicit null error reads the same as no error member.
    EXPECT_TRUE(BatchResult::fromJSON(JSONValue::decode(R"({"ok":true,"error":null})")) == BatchResult::success());
}

// The second case has both an unknown op and no storeId, and the missing member is what gets
// reported. The unknown operation is raised only once storeId has been read, so reordering the
// reads would change the error.
TEST(BatchRecords, DecodingFailuresNameTheMember) {
    struct Case {
        const char* text;
        JSONDecodingError::Kind kind;
        const char* member;
        const char* message;
    } cases[] = {
        {R"({"op":"move","storeId":"S","key":"k"})", JSONDecodingError::Kind::dataCorrupted, "op",
         "Unknown operation: move"},
        {R"({"op":"move","key":"k"})", JSONDecodingError::Kind::keyNotFound, "storeId",
         "No value associated with key \"storeId\""},
        {R"({"op":"set","storeId":"S","key":"k"})", JSONDecodingError::Kind::keyNotFound, "value",
         "No value associated with key \"value\""},
        {R"({"op":"delete","storeId":"S","key":7})", JSONDecodingError::Kind::typeMismatch, "key",
         "Expected a string for key \"key\""},
    };
    for (const auto& c : cases) {
        try {
            BatchOperation::fromJSON(JSONValue::decode(c.text));
            // Without this, a text that decodes would pass its case unnoticed.
            ADD_FAILURE() << "decoded: " << c.text;
        } catch (const JSONDecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.text;
            EXPECT_EQ(error.member(), c.member) << c.text;
            EXPECT_EQ(error.message(), c.message) << c.text;
        }
    }
    EXPECT_THROW(BatchResult::fromJSON(JSONValue::decode(R"({"error":"x"})")), JSONDecodingError);
    // The number 1 is not taken for true.
    EXPECT_THROW(BatchResult::fromJSON(JSONValue::decode(R"({"ok":1})")), JSONDecodingError);
}

}  // namespace
}  // namespace folivar
