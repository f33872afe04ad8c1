/*
 * Checks how relay frames become sharing responses and how the sharing records convert to and from
 * JSON. parseSharingResponse() gives nothing for a frame that is not a sharing response, and
 * otherwise a response with the request id and either a value, whose type depends on the frame's
 * type, or a failure. The cases fix the line between the two: a bad envelope is not recognised,
 * while a bad body still yields a response, so whoever waits for that id gets an answer.
 */
#include "core/sync/SharingRecords.h"
#include "core/sync/SyncError.h"

#include <gtest/gtest.h>

namespace folivar {
namespace {

// The failure must be set, as rethrowing a null exception_ptr is undefined; the callers assert it
// first. An exception of another type passes through and fails the test.
std::string failureMessage(const SharingResponse& response) {
    try {
        std::rethrow_exception(response.failure);
    } catch (const SyncError& error) {
        return error.message();
    }
    return {};
}

TEST(SharingResponse, FramesThatAreNoSharingResponseAreNotRecognised) {
    // A frame needs a known sharing type and a string requestId. The cases break this one by one:
    // no JSON object, no type, a type that is a number, a sync message, no id, an id that is a
    // number.
    for (const char* frame : {
             "not json",
             "[1, 2]",
             R"({"requestId": "R"})",
             R"({"type": 7, "requestId": "R"})",
             R"({"type": "sync_diff", "requestId": "R", "store": "S", "clientNeeds": [], "relayNeeds": []})",
             R"({"type": "share_list_response"})",
             R"({"type": "share_list_response", "requestId": 12})",
         }) {
        EXPECT_FALSE(parseSharingResponse(frame)) << frame;
    }
}

TEST(SharingResponse, ListsKeepTheirOrderAndSkipIncompleteElements) {
    // u2 has no email and u4 has a number for one, so both are dropped. u3 has a member too many,
    // which does no harm, and so u1 and u3 remain in that order.
    auto response = parseSharingResponse(R"({"type": "share_list_response", "requestId": "R", "permissions": [
        {"userId": "u1", "email": "a@x", "role": "owner"},
        {"userId": "u2", "role": "write"},
        {"userId": "u3", "email": "c@x", "role": "read", "extra": 1},
        {"userId": "u4", "email": 4, "role": "read"}]})");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->requestId, "R");
    EXPECT_EQ(std::get<std::vector<StorePermission>>(response->value),
              (std::vector<StorePermission>{{"u1", "a@x", "owner"}, {"u3", "c@x", "read"}}));

    auto invites = parseSharingResponse(R"({"type": "invites_list_response", "requestId": "R", "invites": [
        {"id": "i1", "storeId": "S", "role": "read", "inviterEmail": "a@x"}, {"id": "i2"}]})");
    EXPECT_EQ(std::get<std::vector<PendingInvite>>(invites->value), (std::vector<PendingInvite>{{"i1", "S", "read", "a@x"}}));

    auto stores = parseSharingResponse(
        R"({"type": "stores_list_response", "requestId": "R", "stores": [{"id": "S", "role": "owner"}, {"role": "read"}]})");
    EXPECT_EQ(std::get<std::vector<RemoteStore>>(stores->value), (std::vector<RemoteStore>{{"S", "owner"}}));
}

TEST(SharingResponse, MalformedBodiesStillCompleteWithEmptyValues) {
    // In the last case the first element is complete, yet the list comes back empty: an element
    // that is no object voids the whole array, whereas an incomplete object is merely skipped.
    for (const char* frame : {
             R"({"type": "share_list_response", "requestId": "R"})",
             R"({"type": "share_list_response", "requestId": "R", "permissions": "none"})",
             R"({"type": "share_list_response", "requestId": "R", "permissions": [{"userId": "u", "email": "e", "role": "r"}, 3]})",
         }) {
        auto response = parseSharingResponse(frame);
        ASSERT_TRUE(response) << frame;
        EXPECT_TRUE(std::get<std::vector<StorePermission>>(response->value).empty()) << frame;
    }
    EXPECT_EQ(std::get<std::string>(parseSharingResponse(R"({"type": "share_invited", "requestId": "R"})")->value), "");
    EXPECT_EQ(std::get<std::string>(
                  parseSharingResponse(R"({"type": "share_invited", "requestId": "R", "inviteId": "I"})")->value),
              "I");
    // The missing role becomes an empty string and the store id is kept.
    EXPECT_EQ(std::get<AcceptedInvite>(
                  parseSharingResponse(R"({"type": "invite_accepted", "requestId": "R", "storeId": "S"})")->value),
              (AcceptedInvite{"S", ""}));
    // The frame has no body to read, so its arrival alone means true.
    EXPECT_TRUE(std::get<bool>(parseSharingResponse(R"({"type": "share_revoked", "requestId": "R"})")->value));
}

TEST(SharingResponse, AnErrorFailsWithTheRelaysMessage) {
    auto withMessage = parseSharingResponse(R"({"type": "error", "requestId": "R", "message": "Access denied"})");
    ASSERT_TRUE(withMessage && withMessage->failure);
    EXPECT_EQ(failureMessage(*withMessage), "Access denied");
    // A message that is not a string is treated like a missing one and replaced by a fixed text.
    auto without = parseSharingResponse(R"({"type": "error", "requestId": "R", "message": 5})");
    ASSERT_TRUE(without && without->failure);
    EXPECT_EQ(failureMessage(*without), "Unknown error");
    // The relay's errors about sync messages carry no request id and are not sharing responses.
    EXPECT_FALSE(parseSharingResponse(R"({"type": "error", "store": "S", "message": "Invalid base64 for k"})"));
}

TEST(SharingRecords, JSONFormHasExactlyTheFieldNames) {
    const PendingInvite invite{"i", "S", "write", "a@x"};
    EXPECT_EQ(PendingInvite::fromJSON(invite.toJSON()), invite);
    // The round trip alone would not notice an additional member; the size does.
    EXPECT_EQ(invite.toJSON().size(), 4u);
    EXPECT_EQ(StorePermission::fromJSON(StorePermission{"u", "e", "r"}.toJSON())->id(), "u");
    EXPECT_FALSE(RemoteStore::fromJSON(boost::json::object{{"id", "S"}}));
    // The record itself is strict about its role, although parseSharingResponse() accepts an
    // invite_accepted frame without one.
    EXPECT_FALSE(AcceptedInvite::fromJSON(boost::json::object{{"storeId", "S"}, {"role", 1}}));
}

}  // namespace
}  // namespace folivar
