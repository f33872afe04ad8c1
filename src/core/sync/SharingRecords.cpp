/*
 * Turns relay frames into typed sharing results and converts the record types to and from JSON. A
 * frame is parsed, its type checked against a fixed list and its request id required; then the
 * type selects which kind of value fills the response, or a stored exception for an error. Two
 * levels of strictness meet here: the records' own readers refuse an object lacking a required
 * text, while the response reader replaces missing body texts with empty ones.
 */
#include "core/sync/SharingRecords.h"

#include "core/sync/SyncError.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>

namespace folivar {
namespace {

// The member as text, or nothing when it is missing or not a text.
std::optional<std::string> textMember(const boost::json::object& object, std::string_view name) {
    const boost::json::value* value = object.if_contains(name);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->get_string());
}

// The result does not tell a missing or mistyped member from one that really is empty.
std::string textOrEmpty(const boost::json::object& object, std::string_view name) {
    return textMember(object, name).value_or("");
}

// The member's array of objects read element by element; an element that does not give a
// record is skipped. Missing, not an array, or an array holding anything but objects: empty.
template <class Record>
std::vector<Record> recordList(const boost::json::object& object, std::string_view name) {
    std::vector<Record> records;
    const boost::json::value* value = object.if_contains(name);
    if (!value || !value->is_array()) return records;
    // Checked in a pass of its own, so one non-object empties the list whatever its position, and
    // the second pass may call get_object() freely. A valid record followed by an object without a
    // role gives one record; a valid record followed by the number 7 gives none.
    for (const boost::json::value& element : value->get_array()) {
        if (!element.is_object()) return {};
    }
    for (const boost::json::value& element : value->get_array()) {
        if (auto record = Record::fromJSON(element.get_object())) records.push_back(std::move(*record));
    }
    return records;
}

// Keep this list in step with the branches of parseSharingResponse(): a type added here without a
// branch there would fall into the last one and be reported as a failure.
constexpr std::array<std::string_view, 7> responseTypes = {
    "share_list_response", "share_invited",   "share_revoked",       "invites_list_response",
    "invite_accepted",     "stores_list_response", "error",
};

}  // namespace

boost::json::object StorePermission::toJSON() const {
    return {{"userId", userId}, {"email", email}, {"role", role}};
}

std::optional<StorePermission> StorePermission::fromJSON(const boost::json::object& object) {
    auto userId = textMember(object, "userId");
    auto email = textMember(object, "email");
    auto role = textMember(object, "role");
    // Only missing or non-text members are refused; empty texts pass, the role is not compared
    // with any known set, and extra members are ignored. The moves below are valid because all
    // three were found.
    if (!userId || !email || !role) return std::nullopt;
    return StorePermission{std::move(*userId), std::move(*email), std::move(*role)};
}

boost::json::object PendingInvite::toJSON() const {
    return {{"id", id}, {"storeId", storeId}, {"role", role}, {"inviterEmail", inviterEmail}};
}

std::optional<PendingInvite> PendingInvite::fromJSON(const boost::json::object& object) {
    auto id = textMember(object, "id");
    auto storeId = textMember(object, "storeId");
    auto role = textMember(object, "role");
    auto inviterEmail = textMember(object, "inviterEmail");
    if (!id || !storeId || !role || !inviterEmail) return std::nullopt;
    return PendingInvite{std::move(*id), std::move(*storeId), std::move(*role), std::move(*inviterEmail)};
}

boost::json::object AcceptedInvite::toJSON() const { return {{"storeId", storeId}, {"role", role}}; }

// Stricter than the "invite_accepted" branch of parseSharingResponse(), which builds the record
// directly: without a role this gives nothing, that one an empty role.
std::optional<AcceptedInvite> AcceptedInvite::fromJSON(const boost::json::object& object) {
    auto storeId = textMember(object, "storeId");
    auto role = textMember(object, "role");
    if (!storeId || !role) return std::nullopt;
    return AcceptedInvite{std::move(*storeId), std::move(*role)};
}

boost::json::object RemoteStore::toJSON() const { return {{"id", id}, {"role", role}}; }

std::optional<RemoteStore> RemoteStore::fromJSON(const boost::json::object& object) {
    auto id = textMember(object, "id");
    auto role = textMember(object, "role");
    if (!id || !role) return std::nullopt;
    return RemoteStore{std::move(*id), std::move(*role)};
}

// The request id is not looked at, so a frame without one can have a type here while
// parseSharingResponse() gives nothing for it.
std::optional<std::string> sharingResponseType(std::string_view bytes) {
    boost::system::error_code parseError;
    boost::json::value parsed = boost::json::parse(bytes, parseError);
    if (parseError || !parsed.is_object()) return std::nullopt;
    auto type = textMember(parsed.get_object(), "type");
    if (!type || std::find(responseTypes.begin(), responseTypes.end(), *type) == responseTypes.end()) return std::nullopt;
    return type;
}

std::optional<SharingResponse> parseSharingResponse(std::string_view bytes) {
    boost::system::error_code parseError;
    // With an error code passed in, malformed text is reported through it rather than thrown, and
    // becomes an empty result.
    boost::json::value parsed = boost::json::parse(bytes, parseError);
    if (parseError || !parsed.is_object()) return std::nullopt;
    const boost::json::object& object = parsed.get_object();
    auto type = textMember(object, "type");
    if (!type) return std::nullopt;
    bool known = false;
    for (std::string_view candidate : responseTypes) known = known || candidate == *type;
    if (!known) return std::nullopt;
    auto requestId = textMember(object, "requestId");
    if (!requestId) return std::nullopt;

    // The value starts as the bool alternative, false, and keeps it when the response turns out to
    // be an error.
    SharingResponse response{std::move(*requestId), nullptr, false};
    if (*type == "share_list_response") {
        response.value = recordList<StorePermission>(object, "permissions");
    } else if (*type == "share_invited") {
        response.value = textOrEmpty(object, "inviteId");
    } else if (*type == "share_revoked") {
        // The type alone is the answer; no body member is read.
        response.value = true;
    } else if (*type == "invites_list_response") {
        response.value = recordList<PendingInvite>(object, "invites");
    } else if (*type == "invite_accepted") {
        response.value = AcceptedInvite{textOrEmpty(object, "storeId"), textOrEmpty(object, "role")};
    } else if (*type == "stores_list_response") {
        response.value = recordList<RemoteStore>(object, "stores");
    } else {
        // Only "error" gets here, as other unknown types were turned away above. The exception is
        // stored, not thrown, so parsing returns normally and the request id travels with the
        // failure.
        response.failure = std::make_exception_ptr(
            SyncError::sharingError(textMember(object, "message").value_or("Unknown error")));
    }
    return response;
}

}  // namespace folivar
