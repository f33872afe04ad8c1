// Sharing requests of the sync engine: the six request/response exchanges with the relay,
// the map of requests waiting for their response, and the matching of received frames to it.
#include "core/sync/SyncEngine.h"

#include "core/sync/SyncError.h"
#include "platform/Log.h"
#include "platform/Uuid.h"
#include "platform/WebSocket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>

namespace folivar {

// One request waiting for its response. Completed exactly once, by whoever removed it from
// the map: its response, a failed send, the end of the connection or its time limit.
struct SyncEngine::PendingShareRequest {
    // The timer runs on the executor of the coroutine that waits for the answer.
    explicit PendingShareRequest(const asio::any_io_executor& executor) : wakeUp(executor) {}

    void complete(SharingValue result) {
        value = std::move(result);
        finish();
    }
    void fail(std::exception_ptr error) {
        failure = std::move(error);
        finish();
    }
    // Sets the flag before cancelling, and the callers store the result before calling this, so a
    // woken waiter finds everything in place. Cancelling reaches only a wait already under way; if
    // none has begun, the flag alone keeps the waiter from starting one.
    void finish() {
        finished = true;
        wakeUp.cancel();
    }

    // Serves two purposes: expiry signals the time limit, cancellation signals that the request is
    // finished.
    asio::steady_timer wakeUp;
    bool finished = false;
    std::exception_ptr failure;
    SharingValue value;
};

namespace {

// Unpacks the type a request expects. An answer holding another alternative becomes a
// sharingError, so callers never see a value of the wrong type.
template <class T>
T expectValue(SharingValue value) {
    if (auto* result = std::get_if<T>(&value)) return std::move(*result);
    throw SyncError::sharingError("Invalid response");
}

}  // namespace

// ---- sending ------------------------------------------------------------------------------------

Task<void> SyncEngine::sendJSON(const boost::json::object& message) {
    // The local copy keeps this socket alive during the send, even if the member is reset or
    // replaced meanwhile.
    std::shared_ptr<WebSocket> socket = webSocket_;
    if (!socket) throw SyncError::notConnected();
    std::string text = boost::json::serialize(message);
    co_await socket->sendText(std::move(text));
}

// Turns a frame exchange into one awaitable call: registers the request under a fresh id, starts
// the send, then sleeps on the timer until a result, a failure or the time limit arrives. Throws
// notConnected at once when the engine is not connected, before anything is registered.
Task<SharingValue> SyncEngine::sendShareRequest(boost::json::object request) {
    auto self = shared_from_this();
    if (state_ != State::connected) throw SyncError::notConnected();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const std::string requestId = Uuid::random().string();

    // Registered before anything is sent, so the response always finds it.
    auto pending = std::make_shared<PendingShareRequest>(executor);
    pendingShareRequests_[requestId] = pending;
    request["requestId"] = requestId;
    // The send runs as its own coroutine, so a slow send cannot hold up the time limit. Nobody
    // awaits it; its errors come back through the pending request.
    asio::co_spawn(executor, sendShareRequestFrame(std::move(request), requestId), asio::detached);

    // The limit counts in the clock's own seconds: a count of 10 with a second length of 50 ms
    // would wait 500 ms.
    pending->wakeUp.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        clock_.secondLength * shareRequestTimeout.count()));
    while (!pending->finished) {
        boost::system::error_code waitResult;
        // Cancellation ends the wait with an error code. Redirecting it into waitResult keeps it
        // from being thrown, so the loop can tell cancellation from expiry.
        co_await pending->wakeUp.async_wait(asio::redirect_error(asio::use_awaitable, waitResult));
        // Checked before the error code, so a result that arrives just as the timer expires still
        // wins over the timeout.
        if (pending->finished) break;
        if (!waitResult) {
            // The time limit passed: nobody else completes this request any more.
            auto entry = pendingShareRequests_.find(requestId);
            // The pointer comparison makes sure that only this request's own entry is removed.
            if (entry != pendingShareRequests_.end() && entry->second == pending) pendingShareRequests_.erase(entry);
            throw SyncError::sharingError("Request timed out");
        }
    }
    if (pending->failure) std::rethrow_exception(pending->failure);
    co_return std::move(pending->value);
}

// Runs detached, so a send error is caught here and passed to the waiting request instead of
// escaping.
Task<void> SyncEngine::sendShareRequestFrame(boost::json::object request, std::string requestId) {
    auto self = shared_from_this();
    try {
        co_await sendJSON(request);
    } catch (...) {
        auto entry = pendingShareRequests_.find(requestId);
        // No entry means the request was already completed or timed out, and the error has nobody
        // left to reach.
        if (entry == pendingShareRequests_.end()) co_return;
        std::shared_ptr<PendingShareRequest> pending = entry->second;
        pendingShareRequests_.erase(entry);
        pending->fail(std::current_exception());
    }
}

// ---- receiving ----------------------------------------------------------------------------------

bool SyncEngine::handleSharingResponse(std::string_view bytes) {
    // False covers both a frame that is no sharing response and one whose id matches no waiting
    // request. True means the frame was consumed.
    std::optional<SharingResponse> response = parseSharingResponse(bytes);
    if (!response) return false;
    auto entry = pendingShareRequests_.find(response->requestId);
    if (entry == pendingShareRequests_.end()) return false;
    std::shared_ptr<PendingShareRequest> pending = entry->second;
    // Removing the entry before completing it is what keeps a second frame with the same id from
    // completing the request again.
    pendingShareRequests_.erase(entry);
    if (response->failure) {
        pending->fail(response->failure);
    } else {
        pending->complete(std::move(response->value));
    }
    return true;
}

// Looks at the frame's type alone and not at the waiting requests, so it belongs after
// handleSharingResponse has returned false. Called earlier, it would discard an answer someone is
// waiting for.
bool SyncEngine::dropUnmatchedSharingResponse(std::string_view bytes) {
    std::optional<std::string> type = sharingResponseType(bytes);
    if (!type) return false;
    log(kTag, "Dropped " + *type + " that answers no waiting request");
    return true;
}

void SyncEngine::failPendingShareRequests() {
    // The map is emptied before any waiter is told, so a request registered afterwards is not
    // failed along with the old ones. The clear is needed because a moved-from map is not
    // guaranteed to be empty.
    auto waiting = std::move(pendingShareRequests_);
    pendingShareRequests_.clear();
    for (auto& [requestId, pending] : waiting) pending->fail(std::make_exception_ptr(SyncError::notConnected()));
}

// ---- the six requests ---------------------------------------------------------------------------

Task<std::vector<StorePermission>> SyncEngine::listPermissions(std::string storeId) {
    actorChecker_.check();
    // The relay knows the store by its remote id. The request id is added later by
    // sendShareRequest.
    boost::json::object request{{"type", "share_list"}, {"storeId", remoteStoreId(storeId)}};
    SharingValue value = co_await sendShareRequest(std::move(request));
    co_return expectValue<std::vector<StorePermission>>(std::move(value));
}

Task<std::string> SyncEngine::inviteUser(std::string storeId, std::string email, std::string role) {
    actorChecker_.check();
    boost::json::object request{
        {"type", "share_invite"}, {"storeId", remoteStoreId(storeId)}, {"email", email}, {"role", role}};
    SharingValue value = co_await sendShareRequest(std::move(request));
    // An answer that arrives but carries no string throws "Invalid response", separate from the
    // relay's own failures, which sendShareRequest rethrows.
    co_return expectValue<std::string>(std::move(value));
}

Task<void> SyncEngine::revokeAccess(std::string storeId, std::string userId) {
    actorChecker_.check();
    boost::json::object request{{"type", "share_revoke"}, {"storeId", remoteStoreId(storeId)}, {"userId", userId}};
    // Any answer but "error" completes the revocation.
    co_await sendShareRequest(std::move(request));
}

Task<std::vector<PendingInvite>> SyncEngine::listPendingInvites() {
    actorChecker_.check();
    // Carries no store id, as the request is not tied to one store.
    boost::json::object request{{"type", "invites_list"}};
    SharingValue value = co_await sendShareRequest(std::move(request));
    co_return expectValue<std::vector<PendingInvite>>(std::move(value));
}

Task<AcceptedInvite> SyncEngine::acceptInvite(std::string inviteId) {
    actorChecker_.check();
    boost::json::object request{{"type", "invite_accept"}, {"inviteId", inviteId}};
    SharingValue value = co_await sendShareRequest(std::move(request));
    co_return expectValue<AcceptedInvite>(std::move(value));
}

Task<std::vector<RemoteStore>> SyncEngine::listRemoteStores() {
    actorChecker_.check();
    boost::json::object request{{"type", "stores_list"}};
    SharingValue value = co_await sendShareRequest(std::move(request));
    // Hands back the relay's list as parsed; no local store is looked up or created here.
    co_return expectValue<std::vector<RemoteStore>>(std::move(value));
}

}  // namespace folivar
