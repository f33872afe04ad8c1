#pragma once

#include "core/sync/DirtyTracker.h"
#include "core/sync/SharingRecords.h"
#include "core/sync/SyncMessages.h"
#include "platform/ActorChecker.h"
#include "platform/Executor.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace folivar {

class DeviceIdentity;
class Store;
class StoreManager;
class WebSocket;

// How long the reconnect back-off and the sharing requests' time limit really wait. The
// delays the back-off computes and logs are always in seconds (1, 2, 4, ... 60, times 1 plus
// the jitter); tests shorten what a second lasts and may fix the jitter.
struct ReconnectClock {
    std::chrono::nanoseconds secondLength = std::chrono::seconds(1);
    // A draw from [0, 0.3]; uniform random when empty.
    std::function<double()> jitter;
};

// The one connection of a session to the relay: opens the WebSocket, reads the relay's frames
// one at a time and hands each to its handler, sends client messages, reconnects after a loss
// with exponential back-off, and owns the dirty tracker of the namespace.
//
// An actor on the core executor; create it with std::make_shared. Every operation runs there,
// and only one runs at a time, but each lets others in where it waits (a frame, a send, another
// actor), so pushes and shell calls interleave with the receive loop. The next frame is read
// only after the previous one's handler has finished. The token is never written to a log line.
//
// The engine is split by concern: this header, the connection and receive loop
// (SyncEngineConnection.cpp), the store sync exchange (SyncEngineExchange.cpp), pushes and
// live updates (SyncEnginePushes.cpp) and sharing requests (SyncEngineSharing.cpp).
//
// States (State; debug builds check socket and reconnect against the state at each change):
//   state                 isConnected  socket  reconnect       syncingStores          entered by
//   idle                  false        none    none            empty                  creation
//   connected             true         set     none            stores whose exchange  connect()
//                                                              opened on this one
//   waitingToReconnect    false        none    set, or running kept from the lost     a lost connection,
//                                              its connect()   connection (logged)    autoReconnect on
//   stopped               false        none    none            empty after            disconnect();
//                                                              disconnect(), else     setAutoReconnect(false)
//                                                              kept from the loss     while waiting; a loss
//                                                                                     with autoReconnect off;
//                                                                                     a connect() that failed
//                                                                                     after dropping a reconnect
// connected starts when the socket is opened, while its handshake still runs (up to
// handshakeTimeout): a failed handshake surfaces in the receive loop as a lost connection.
// The resync that connect() runs clears syncingStores first and fills it again.
// connect() leads from any state but connected to connected (a waiting reconnect is dropped);
// disconnect() leads everywhere to stopped and turns auto-reconnect off for good, and a
// connect() or reconnect still waiting for the device id then opens nothing.
class SyncEngine : public std::enable_shared_from_this<SyncEngine> {
public:
    // The tag of its log lines.
    static constexpr const char* kTag = "SyncEngine";

    using RemoteChangeCallback = std::function<Task<void>(std::string storeId, std::string key)>;
    enum class State { idle, connected, waitingToReconnect, stopped };

    static constexpr double baseRetryDelay = 1.0;
    static constexpr double maxRetryDelay = 60.0;
    static constexpr std::chrono::seconds handshakeTimeout{60};
    // The largest frame the relay sends or accepts; frames up to it are read.
    static constexpr std::size_t maxFrameBytes = 64 * 1024 * 1024;
    // A "changes" message larger than this is sent as several, each below it.
    static constexpr std::size_t frameLimitBytes = 8 * 1024 * 1024;
    static constexpr std::uint16_t goingAwayCode = 1001;

    // `dataDirectory` is the namespace folder (it holds dirty-tracker.json). The device id comes
    // from the standard user defaults. Never fails.
    SyncEngine(std::shared_ptr<StoreManager> storeManager, boost::urls::url relayURL,
               const std::filesystem::path& dataDirectory, ReconnectClock clock = {});
    virtual ~SyncEngine();
    SyncEngine(const SyncEngine&) = delete;
    SyncEngine& operator=(const SyncEngine&) = delete;

    // Both take effect on the next connect().
    void setAuth(std::optional<std::string> token, std::optional<std::string> userId);
    void setAuthToken(std::optional<std::string> token);
    // The sign-in last given, so that an engine replacing this one for the same session keeps it.
    const std::optional<std::string>& authToken() const { return authToken_; }
    const std::optional<std::string>& userId() const { return userId_; }
    void setOnRemoteChange(RemoteChangeCallback callback);

    // Opens the connection and returns after the resync has run; does nothing when connected.
    // Throws SyncError::invalidURL when no connection URL can be made from the relay URL. An
    // unreachable relay is not an error here: the receive loop meets it and reconnects.
    Task<void> connect();
    // Closes the connection for good (code 1001); never fails.
    Task<void> disconnect();
    // false also cancels a waiting reconnect.
    void setAutoReconnect(bool enabled);

    bool getIsConnected() const { return state_ == State::connected; }
    State state() const { return state_; }
    Task<std::string> getDeviceId();
    Task<std::size_t> getDirtyCount(std::string storeId);
    Task<bool> hasPendingChanges();
    Task<std::size_t> getPendingChangesCount();

    const boost::urls::url& relayURL() const { return relayURL_; }

    // ---- store sync exchange (SyncEngineExchange.cpp) ----
    // Opens the exchange of a local store: sends "sync_start" with its heads. Throws
    // SyncError::notConnected, SyncError::storeNotFound or the send's error; an offline-only
    // store is skipped without error.
    Task<void> syncStore(std::string storeId);
    // Local ids of the stores whose exchange was opened on the current connection.
    const std::set<std::string>& syncingStores() const { return syncingStores_; }

    // ---- pushes (SyncEnginePushes.cpp) ----
    // Record the keys as unsynced (or deleted) in the dirty tracker and, when connected, send
    // them at once, opening the store's exchange first when it has none on this connection.
    // Offline-only stores are left alone. Only the send's error reaches the caller.
    Task<void> pushChanges(std::string storeId, std::vector<std::string> keys);
    Task<void> pushDeletions(std::string storeId, std::vector<std::string> keys);

    // ---- sharing requests (SyncEngineSharing.cpp) ----
    // How long a sharing request waits for its response before it fails with
    // SyncError::sharingError("Request timed out").
    static constexpr std::chrono::seconds shareRequestTimeout{30};
    // Each throws SyncError::notConnected when not connected or when the connection ends while
    // it waits; SyncError::sharingError with "Request timed out" when its time runs out, with
    // the relay's message for an "error" answer, with "Invalid response" for an answer of the
    // wrong kind. Store ids are
    // local ids ("_system" travels as "_system:<userId>").
    Task<std::vector<StorePermission>> listPermissions(std::string storeId);
    Task<std::string> inviteUser(std::string storeId, std::string email, std::string role);
    Task<void> revokeAccess(std::string storeId, std::string userId);
    Task<std::vector<PendingInvite>> listPendingInvites();
    Task<AcceptedInvite> acceptInvite(std::string inviteId);
    Task<std::vector<RemoteStore>> listRemoteStores();

protected:
    // Hands one decoded relay message to its handler and waits for it. A failure it passes on
    // ends the connection.
    virtual Task<void> handleRelayMessage(SyncRelayMessage message);

    // Sends one client message as a text frame. Throws SyncError::notConnected without a socket.
    Task<void> send(const SyncClientMessage& message);

    // The device id connect() opens the connection with (from the device identity). connect()
    // waits here before it opens the socket; a test may make the wait longer.
    virtual Task<std::string> connectionDeviceId();

private:
    struct ReconnectTask;

    // ---- connection (SyncEngineConnection.cpp) ----
    boost::urls::url connectionURL(const std::string& deviceId) const;
    Task<void> receiveMessages(std::shared_ptr<WebSocket> socket);
    bool isCurrent(const std::shared_ptr<WebSocket>& socket) const;
    void handleUnexpectedDisconnect();
    void scheduleReconnect();
    Task<void> runReconnect(std::shared_ptr<ReconnectTask> task, double delay);
    void cancelReconnect();
    // Moves to `next`; debug builds check the socket and the reconnect against it.
    void enterState(State next);

    // ---- pushes (SyncEnginePushes.cpp) ----
    Task<bool> isOfflineOnly(std::string storeId);
    // True when connected and the store's exchange is open; otherwise logs why nothing is sent.
    Task<bool> readyToPush(std::string storeId, std::size_t count, std::string what);
    // Sends the deletions of `keys` (local store `storeId`, known to the relay as `remoteId`).
    Task<void> sendDeletions(std::string remoteId, std::string storeId, std::vector<std::string> keys);
    double drawJitter();

    // ---- store sync exchange (SyncEngineExchange.cpp) ----
    // Runs after every connect; never fails.
    Task<void> syncPendingChanges();
    // Gives the loaded ones of `keys` a fresh sync state and notes them as answered ahead of the
    // store's next "sync_diff": the resync's push then carries the same first round that the
    // answer to the relay's needs would, so the relay does it once.
    Task<void> startFirstRounds(std::string storeId, const std::set<std::string>& keys);
    // The ones of the store's pending `deletions` whose keys hold a value here again (written
    // after the deletion, or received since).
    Task<std::set<std::string>> deletionsOfKeysWithValues(std::string storeId, std::set<std::string> deletions);
    // Drops the pending deletions of these keys, which hold a value here again, and records the
    // keys as unsynced instead: a deletion sent now would take that value from the relay and
    // every device, and a device away meanwhile would bring the old history back over it. The
    // store writes the value again on top of the old history once it arrives
    // (Store::noteRewriteOnMerge). A key whose note fails keeps its deletion pending, unsent.
    Task<void> keepValuesOverDeletions(std::string storeId, std::set<std::string> keys);
    // Opens the store's exchange again when a document file of it was found damaged after this
    // connection opened it: its heads went out then, so the relay saw nothing to send. The new
    // "sync_start" leaves the key out, and the relay sends its copy.
    static Task<void> syncAgainAfterDamage(std::weak_ptr<SyncEngine> engine, std::string storeId, std::string key);
    Task<void> handleSyncDiff(SyncRelayMessage::SyncDiffMessage message);
    Task<void> handleChanges(SyncRelayMessage::ChangesMessage message);
    Task<void> handleSyncComplete(SyncRelayMessage::SyncCompleteMessage message);
    // "_system:<anything>" is the local system store; every other id is the local id.
    static std::string getLocalStoreId(const std::string& remoteStoreId);
    // The id the relay knows a local store by, for the current user id.
    std::string remoteStoreId(const std::string& localStoreId) const;

    // ---- pushes and live updates (SyncEnginePushes.cpp) ----
    Task<void> handleLiveChanges(SyncRelayMessage::LiveChangesMessage message);
    Task<void> handleLiveDocuments(SyncRelayMessage::LiveDocumentsMessage message);
    Task<void> handleLiveIncremental(SyncRelayMessage::LiveIncrementalMessage message);
    Task<void> handleLiveDeletions(SyncRelayMessage::LiveDeletionsMessage message);
    // Decodes the entries of one live message (kind: 0 sync messages, 1 whole documents, 2
    // encoded changes) and applies them to the store as one group (Store::applyRemoteMessages);
    // then, in the message's order, logs each entry and awaits the remote-change callback of
    // each that changed its document. Returns the keys of the entries applied, in that order; an
    // entry with bad base64 or that failed (both logged) is left out and fails nothing else.
    Task<std::vector<std::string>> applyLiveEntries(std::shared_ptr<Store> store, std::string storeId, int kind,
                                                    std::vector<SyncRelayMessage::DocChange> entries);

    // ---- sharing requests (SyncEngineSharing.cpp) ----
    // True when the frame completed a waiting sharing request (it is then consumed).
    bool handleSharingResponse(std::string_view bytes);
    // True when the frame is a sharing response that no request waits for (any more); it is
    // then logged and dropped instead of ending the connection.
    bool dropUnmatchedSharingResponse(std::string_view bytes);
    // Fails every waiting sharing request with SyncError::notConnected.
    void failPendingShareRequests();
    struct PendingShareRequest;
    // Sends the request (with a fresh "requestId") and waits for its outcome.
    Task<SharingValue> sendShareRequest(boost::json::object request);
    Task<void> sendShareRequestFrame(boost::json::object request, std::string requestId);
    Task<void> sendJSON(const boost::json::object& message);

    std::shared_ptr<StoreManager> storeManager_;
    boost::urls::url relayURL_;
    DirtyTracker dirtyTracker_;
    std::unique_ptr<DeviceIdentity> deviceIdentity_;
    std::shared_ptr<WebSocket> webSocket_;
    State state_ = State::idle;
    std::set<std::string> syncingStores_;
    // Local store id -> keys whose first round the resync pushes before the store's "sync_diff"
    // arrives; that diff does not send them again. Emptied by every resync and disconnect.
    std::map<std::string, std::set<std::string>> firstRoundsAhead_;
    // Local ids of the stores whose exchange syncAgainAfterDamage() is about to open again.
    std::set<std::string> damageResyncs_;
    RemoteChangeCallback onRemoteChange_;
    std::optional<std::string> authToken_;
    std::optional<std::string> userId_;
    bool autoReconnect_ = true;
    // Moved on by every disconnect(), so a connect() waiting across one knows to stop.
    std::uint64_t disconnectCount_ = 0;
    std::int64_t retryAttempt_ = 0;
    // retryAttempt_ when the current connection was opened.
    std::int64_t retryAttemptAtConnect_ = 0;
    std::shared_ptr<ReconnectTask> reconnectTask_;
    // Request id -> the sharing request waiting for its response.
    std::map<std::string, std::shared_ptr<PendingShareRequest>> pendingShareRequests_;
    ReconnectClock clock_;
    // Taken from the first connect(); the receive loop and the reconnects run there.
    boost::asio::any_io_executor executor_;
    ActorChecker actorChecker_{"SyncEngine"};
};

}  // namespace folivar
