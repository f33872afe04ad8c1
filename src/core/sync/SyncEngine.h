#pragma once

#include "core/sync/DirtyTracker.h"
#include "core/sync/SyncMessages.h"
#include "platform/Executor.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace folivar {

class DeviceIdentity;
class StoreManager;
class WebSocket;

// How long the reconnect back-off really waits. The delays it computes and logs are always
// in seconds (1, 2, 4, ... 60, times 1 plus the jitter); tests shorten what a second lasts
// and may fix the jitter.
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
// States:
//   state                 isConnected  socket  reconnect  entered by
//   idle                  false        none    none       creation
//   connected             true         set     none       connect()
//   waiting to reconnect  false        none    set        a lost connection, autoReconnect on
//   stopped               false        none    none       disconnect(); a loss with autoReconnect
//                                                         off; a reconnect whose connect() failed
// connect() leads from any state but connected to connected (a waiting reconnect is dropped);
// disconnect() leads everywhere to stopped and turns auto-reconnect off for good.
class SyncEngine : public std::enable_shared_from_this<SyncEngine> {
public:
    using RemoteChangeCallback = std::function<Task<void>(std::string storeId, std::string key)>;

    static constexpr double baseRetryDelay = 1.0;
    static constexpr double maxRetryDelay = 60.0;
    static constexpr std::chrono::seconds handshakeTimeout{60};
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
    void setOnRemoteChange(RemoteChangeCallback callback);

    // Opens the connection and returns after the resync has run; does nothing when connected.
    // Throws SyncError::invalidURL when no connection URL can be made from the relay URL. An
    // unreachable relay is not an error here: the receive loop meets it and reconnects.
    Task<void> connect();
    // Closes the connection for good (code 1001); never fails.
    Task<void> disconnect();
    // false also cancels a waiting reconnect.
    void setAutoReconnect(bool enabled);

    bool getIsConnected() const { return isConnected_; }
    Task<std::string> getDeviceId();
    Task<std::size_t> getDirtyCount(std::string storeId);
    Task<bool> hasPendingChanges();
    Task<std::size_t> getPendingChangesCount();

    const boost::urls::url& relayURL() const { return relayURL_; }

protected:
    // Hands one decoded relay message to its handler and waits for it. A failure it passes on
    // ends the connection.
    virtual Task<void> handleRelayMessage(SyncRelayMessage message);

    // Sends one client message as a text frame. Throws SyncError::notConnected without a socket.
    Task<void> send(const SyncClientMessage& message);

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
    double drawJitter();

    // ---- store sync exchange (SyncEngineExchange.cpp) ----
    // Runs after every connect; never fails.
    Task<void> syncPendingChanges();
    Task<void> handleSyncDiff(SyncRelayMessage::SyncDiffMessage message);
    Task<void> handleChanges(SyncRelayMessage::ChangesMessage message);
    Task<void> handleSyncComplete(SyncRelayMessage::SyncCompleteMessage message);

    // ---- pushes and live updates (SyncEnginePushes.cpp) ----
    Task<void> handleLiveChanges(SyncRelayMessage::LiveChangesMessage message);
    Task<void> handleLiveDocuments(SyncRelayMessage::LiveDocumentsMessage message);
    Task<void> handleLiveIncremental(SyncRelayMessage::LiveIncrementalMessage message);
    Task<void> handleLiveDeletions(SyncRelayMessage::LiveDeletionsMessage message);

    // ---- sharing requests (SyncEngineSharing.cpp) ----
    // True when the frame completed a waiting sharing request (it is then consumed).
    bool handleSharingResponse(std::string_view bytes);
    // Fails every waiting sharing request with SyncError::notConnected.
    void failPendingShareRequests();

    std::shared_ptr<StoreManager> storeManager_;
    boost::urls::url relayURL_;
    DirtyTracker dirtyTracker_;
    std::unique_ptr<DeviceIdentity> deviceIdentity_;
    std::shared_ptr<WebSocket> webSocket_;
    bool isConnected_ = false;
    std::set<std::string> syncingStores_;
    RemoteChangeCallback onRemoteChange_;
    std::optional<std::string> authToken_;
    std::optional<std::string> userId_;
    bool autoReconnect_ = true;
    std::int64_t retryAttempt_ = 0;
    std::shared_ptr<ReconnectTask> reconnectTask_;
    ReconnectClock clock_;
    // Taken from the first connect(); the receive loop and the reconnects run there.
    boost::asio::any_io_executor executor_;
};

}  // namespace folivar
