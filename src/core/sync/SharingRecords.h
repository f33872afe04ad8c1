#pragma once

#include <boost/json/object.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace folivar {

// The results of the relay's sharing requests: plain immutable values whose fields are texts
// passed through from the relay unchanged (store ids as the relay gives them, roles as sent).
// Each also converts to and from a JSON object whose members are exactly its field names, all
// required texts (fromJSON gives nothing otherwise).

// One person with access to a store; identified by userId.
struct StorePermission {
    std::string userId;
    std::string email;
    std::string role;

    const std::string& id() const { return userId; }
    boost::json::object toJSON() const;
    static std::optional<StorePermission> fromJSON(const boost::json::object& object);
    friend bool operator==(const StorePermission&, const StorePermission&) = default;
};

// An invitation waiting for the signed-in user.
struct PendingInvite {
    std::string id;
    std::string storeId;
    std::string role;
    std::string inviterEmail;

    boost::json::object toJSON() const;
    static std::optional<PendingInvite> fromJSON(const boost::json::object& object);
    friend bool operator==(const PendingInvite&, const PendingInvite&) = default;
};

// What accepting an invitation gave.
struct AcceptedInvite {
    std::string storeId;
    std::string role;

    boost::json::object toJSON() const;
    static std::optional<AcceptedInvite> fromJSON(const boost::json::object& object);
    friend bool operator==(const AcceptedInvite&, const AcceptedInvite&) = default;
};

// A store the relay lists for the user.
struct RemoteStore {
    std::string id;
    std::string role;

    boost::json::object toJSON() const;
    static std::optional<RemoteStore> fromJSON(const boost::json::object& object);
    friend bool operator==(const RemoteStore&, const RemoteStore&) = default;
};

// What a sharing response completes its request with: a value of one of these kinds, or a
// failure (the relay's "error").
using SharingValue = std::variant<std::vector<StorePermission>, std::string, bool, std::vector<PendingInvite>,
                                  AcceptedInvite, std::vector<RemoteStore>>;

struct SharingResponse {
    std::string requestId;
    // Set for an "error" response (a SyncError::sharingError); `value` is then unused.
    std::exception_ptr failure;
    SharingValue value;
};

// Reads one received frame as a sharing response. Nothing when the bytes are not a JSON
// object, its "type" is not one of the seven response types or its "requestId" is not a text.
// The body is read leniently: missing or mistyped members give empty texts and lists, and
// list elements lacking a member (or with one that is not a text) are skipped.
std::optional<SharingResponse> parseSharingResponse(std::string_view bytes);

// The "type" of a frame that is a JSON object with one of the seven response types, whatever
// its other members; nothing for any other frame.
std::optional<std::string> sharingResponseType(std::string_view bytes);

}  // namespace folivar
