// The connection of the sync engine: opening the WebSocket, the receive loop, sending, losing
// the connection and the reconnect back-off, disconnecting, and the read-outs.
#include "core/sync/SyncEngine.h"

#include "core/storage/StoreManager.h"
#include "core/sync/DeviceIdentity.h"
#include "core/sync/SyncError.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "platform/WebSocket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <system_error>

namespace folivar {
namespace {

// ["a", "b"]
std::string setDescription(const std::set<std::string>& ids) {
    std::string text = "[";
    for (const std::string& id : ids) {
        if (text.size() > 1) text += ", ";
        text += "\"" + id + "\"";
    }
    return text + "]";
}

// Everything but the unreserved characters is percent-encoded, "+" included, so that no reader
// of the query takes it for a blank.
void appendQueryItem(boost::urls::url& url, std::string_view name, std::string_view value) {
    const std::string encodedName = boost::urls::encode(name, boost::urls::unreserved_chars);
    const std::string encodedValue = boost::urls::encode(value, boost::urls::unreserved_chars);
    url.encoded_params().append(boost::urls::param_pct_view(boost::urls::make_pct_string_view(encodedName).value(),
                                                            boost::urls::make_pct_string_view(encodedValue).value()));
}

bool isWebSocketScheme(const boost::urls::url& url) {
    return url.scheme_id() == boost::urls::scheme::ws || url.scheme_id() == boost::urls::scheme::wss;
}

// The most a document change can add to its frame: the key escaped at worst sixfold
// ("\u00XX"), its data and the member names and punctuation.
std::size_t encodedSizeBound(const SyncClientMessage::ChangesMessage::DocChange& change) {
    return change.doc.size() * 6 + change.data.size() + 32;
}

// The frames of one client message. A "changes" message too large for one frame below `limit`
// goes as several, each a whole message of its own; its deletions travel with the last one.
// A single change larger than the limit still goes alone.
std::vector<std::string> framesOf(const SyncClientMessage& message, std::size_t limit) {
    std::string whole = message.encode();
    const auto* changes = std::get_if<SyncClientMessage::ChangesMessage>(&message.message);
    if (whole.size() < limit || !changes || changes->changes.size() < 2) return {std::move(whole)};

    using Changes = SyncClientMessage::ChangesMessage;
    const std::size_t overhead = SyncClientMessage{Changes{changes->store, {}, changes->deletions}}.encode().size();
    std::vector<std::string> frames;
    Changes part{changes->store, {}, std::nullopt};
    std::size_t size = overhead;
    for (const Changes::DocChange& change : changes->changes) {
        const std::size_t changeSize = encodedSizeBound(change);
        if (!part.changes.empty() && size + changeSize >= limit) {
            frames.push_back(SyncClientMessage{part}.encode());
            part.changes.clear();
            size = overhead;
        }
        part.changes.push_back(change);
        size += changeSize;
    }
    part.deletions = changes->deletions;
    frames.push_back(SyncClientMessage{std::move(part)}.encode());
    return frames;
}

}  // namespace

struct SyncEngine::ReconnectTask {
    explicit ReconnectTask(asio::any_io_executor executor) : timer(executor) {}
    asio::steady_timer timer;
    bool cancelled = false;
};

SyncEngine::SyncEngine(std::shared_ptr<StoreManager> storeManager, boost::urls::url relayURL,
                       const std::filesystem::path& dataDirectory, ReconnectClock clock)
    : storeManager_(std::move(storeManager)),
      relayURL_(std::move(relayURL)),
      dirtyTracker_(dataDirectory),
      deviceIdentity_(std::make_unique<DeviceIdentity>(UserDefaults::standard())),
      clock_(std::move(clock)) {}

SyncEngine::~SyncEngine() {
    if (webSocket_) webSocket_->abort();
}

void SyncEngine::setAuth(std::optional<std::string> token, std::optional<std::string> userId) {
    actorChecker_.check();
    authToken_ = std::move(token);
    userId_ = std::move(userId);
}

void SyncEngine::setAuthToken(std::optional<std::string> token) {
    actorChecker_.check();
    authToken_ = std::move(token);
}

void SyncEngine::setOnRemoteChange(RemoteChangeCallback callback) {
    actorChecker_.check();
    onRemoteChange_ = std::move(callback);
}

// ---- connecting ------------------------------------------------------------------------------

boost::urls::url SyncEngine::connectionURL(const std::string& deviceId) const {
    boost::urls::url url = relayURL_;
    if (!isWebSocketScheme(url) || !url.has_authority() || url.host().empty()) throw SyncError::invalidURL();
    // The relay's own query items stay first.
    appendQueryItem(url, "deviceId", deviceId);
    if (authToken_) appendQueryItem(url, "token", *authToken_);
    return url;
}

Task<void> SyncEngine::connect() {
    actorChecker_.check();
    if (state_ == State::connected) co_return;
    auto self = shared_from_this();
    executor_ = co_await asio::this_coro::executor;
    cancelReconnect();
    // Until the socket is open nothing brings the connection back by itself.
    if (state_ == State::waitingToReconnect) enterState(State::stopped);

    const std::uint64_t disconnectsBefore = disconnectCount_;
    const std::string deviceId = co_await connectionDeviceId();
    // A disconnect() while this waited has the last word: no socket is opened after it.
    if (disconnectCount_ != disconnectsBefore) co_return;
    // Another connect() may have opened a socket while this one waited.
    if (state_ == State::connected) co_return;
    const boost::urls::url url = connectionURL(deviceId);

    WebSocket::Headers headers;
    if (authToken_) headers.emplace_back("Authorization", "Bearer " + *authToken_);
    webSocket_ = WebSocket::open(executor_, url, std::move(headers), handshakeTimeout, maxFrameBytes);
    retryAttemptAtConnect_ = retryAttempt_;
    // The handshake is still running; its failure surfaces in the receive loop.
    enterState(State::connected);
    log(kTag, "Connected to " + std::string(relayURL_.buffer()) + " (device: " + deviceId + ")");

    std::weak_ptr<SyncEngine> weakSelf = weak_from_this();
    storeManager_->setDamageListener([weakSelf](std::string storeId, std::string key) -> Task<void> {
        return syncAgainAfterDamage(weakSelf, std::move(storeId), std::move(key));
    });

    asio::co_spawn(executor_, receiveMessages(webSocket_), asio::detached);
    co_await syncPendingChanges();
}

Task<std::string> SyncEngine::connectionDeviceId() { return deviceIdentity_->getDeviceId(); }

// ---- sending and receiving -------------------------------------------------------------------

Task<void> SyncEngine::send(const SyncClientMessage& message) {
    actorChecker_.check();
    std::shared_ptr<WebSocket> socket = webSocket_;
    if (!socket) throw SyncError::notConnected();
    for (std::string& frame : framesOf(message, frameLimitBytes)) co_await socket->sendText(std::move(frame));
}

bool SyncEngine::isCurrent(const std::shared_ptr<WebSocket>& socket) const {
    // A loop whose connection was replaced (disconnect, then connect) must not act on the new one.
    return state_ == State::connected && webSocket_ == socket;
}

Task<void> SyncEngine::receiveMessages(std::shared_ptr<WebSocket> socket) {
    auto self = shared_from_this();
    if (!socket || !isCurrent(socket)) co_return;
    try {
        while (true) {
            WebSocket::Frame frame = co_await socket->receive();
            if (!isCurrent(socket)) co_return;
            // A frame confirms the connection: the back-off starts afresh with the next loss.
            retryAttempt_ = 0;
            if (!handleSharingResponse(frame.data)) {
                std::optional<SyncRelayMessage> message;
                try {
                    message = SyncRelayMessage::decode(frame.data);
                } catch (const std::exception&) {
                    if (!dropUnmatchedSharingResponse(frame.data)) throw;
                }
                if (message) co_await handleRelayMessage(std::move(*message));
            }
            if (!isCurrent(socket)) co_return;
        }
    } catch (const std::exception& error) {
        // After disconnect() the failed receive is expected and ends the loop silently.
        if (!isCurrent(socket)) co_return;
        // The relay would send the same frame again on the next connection: the back-off goes
        // on growing as if this connection had never been confirmed.
        if (WebSocket::isMessageTooLarge(error)) retryAttempt_ = std::max(retryAttempt_, retryAttemptAtConnect_);
        log(kTag, "Receive error: " + errorText(error));
        handleUnexpectedDisconnect();
    }
}

Task<void> SyncEngine::handleRelayMessage(SyncRelayMessage message) {
    actorChecker_.check();
    using Relay = SyncRelayMessage;
    if (auto* m = std::get_if<Relay::SyncDiffMessage>(&message.message)) co_return co_await handleSyncDiff(std::move(*m));
    if (auto* m = std::get_if<Relay::ChangesMessage>(&message.message)) co_return co_await handleChanges(std::move(*m));
    if (auto* m = std::get_if<Relay::SyncCompleteMessage>(&message.message))
        co_return co_await handleSyncComplete(std::move(*m));
    if (auto* m = std::get_if<Relay::LiveChangesMessage>(&message.message))
        co_return co_await handleLiveChanges(std::move(*m));
    if (auto* m = std::get_if<Relay::LiveDocumentsMessage>(&message.message))
        co_return co_await handleLiveDocuments(std::move(*m));
    if (auto* m = std::get_if<Relay::LiveIncrementalMessage>(&message.message))
        co_return co_await handleLiveIncremental(std::move(*m));
    if (auto* m = std::get_if<Relay::LiveDeletionsMessage>(&message.message))
        co_return co_await handleLiveDeletions(std::move(*m));
}

// ---- losing the connection and reconnecting ------------------------------------------------------

void SyncEngine::handleUnexpectedDisconnect() {
    // No close frame: the connection is simply dropped.
    if (webSocket_) webSocket_->abort();
    webSocket_.reset();
    enterState(State::stopped);
    log(kTag, "Connection lost unexpectedly (was syncing " + std::to_string(syncingStores_.size()) +
                  " stores: " + setDescription(syncingStores_) + ")");
    failPendingShareRequests();
    scheduleReconnect();
}

double SyncEngine::drawJitter() {
    if (clock_.jitter) return clock_.jitter();
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    // The upper bound is included.
    std::uniform_real_distribution<double> distribution(0.0, std::nextafter(0.3, 1.0));
    return std::min(distribution(generator), 0.3);
}

void SyncEngine::scheduleReconnect() {
    if (!autoReconnect_) {
        log(kTag, "Auto-reconnect disabled, not reconnecting");
        return;
    }
    const std::int64_t attempt = retryAttempt_;
    retryAttempt_ = attempt + 1;
    // 2^n overflows to infinity long before n does; the cap takes over from 2^6 on.
    const double base = std::min(baseRetryDelay * std::ldexp(1.0, static_cast<int>(std::min<std::int64_t>(attempt, 4096))),
                                 maxRetryDelay);
    const double delay = base * (1.0 + drawJitter());

    char formatted[32];
    std::snprintf(formatted, sizeof formatted, "%.1f", delay);
    log(kTag, "Scheduling reconnect attempt " + std::to_string(attempt + 1) + " in " + formatted + "s");

    cancelReconnect();
    reconnectTask_ = std::make_shared<ReconnectTask>(executor_);
    enterState(State::waitingToReconnect);
    asio::co_spawn(executor_, runReconnect(reconnectTask_, delay), asio::detached);
}

Task<void> SyncEngine::runReconnect(std::shared_ptr<ReconnectTask> task, double delay) {
    auto self = shared_from_this();
    task->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(clock_.secondLength * delay));
    boost::system::error_code interrupted;  // an interrupted wait is not an error
    co_await task->timer.async_wait(asio::redirect_error(asio::use_awaitable, interrupted));
    if (task->cancelled) co_return;
    if (reconnectTask_ == task) reconnectTask_.reset();
    try {
        co_await connect();
    } catch (const std::exception& error) {
        log(kTag, "Reconnect failed: " + errorText(error));
    }
}

void SyncEngine::cancelReconnect() {
    if (!reconnectTask_) return;
    reconnectTask_->cancelled = true;
    reconnectTask_->timer.cancel();
    reconnectTask_.reset();
}

void SyncEngine::setAutoReconnect(bool enabled) {
    actorChecker_.check();
    autoReconnect_ = enabled;
    if (enabled) return;
    cancelReconnect();
    if (state_ == State::waitingToReconnect) enterState(State::stopped);
}

void SyncEngine::enterState(State next) {
    state_ = next;
#ifndef NDEBUG
    const bool socket = webSocket_ != nullptr;
    const bool reconnect = reconnectTask_ != nullptr;
    bool consistent = false;
    switch (next) {
        case State::idle:
        case State::stopped: consistent = !socket && !reconnect; break;
        case State::connected: consistent = socket && !reconnect; break;
        case State::waitingToReconnect: consistent = !socket; break;
    }
    if (!consistent) {
        std::fprintf(stderr, "SyncEngine: state %d entered with socket %d, reconnect %d\n", static_cast<int>(next),
                     socket, reconnect);
        std::abort();
    }
#endif
}

// ---- disconnecting --------------------------------------------------------------------------

Task<void> SyncEngine::disconnect() {
    actorChecker_.check();
    autoReconnect_ = false;
    ++disconnectCount_;
    cancelReconnect();
    if (webSocket_) {
        webSocket_->close(goingAwayCode);
        webSocket_.reset();
    }
    enterState(State::stopped);
    syncingStores_.clear();
    firstRoundsAhead_.clear();
    failPendingShareRequests();
    log(kTag, "Disconnected (intentional)");
    co_return;
}

// ---- read-outs --------------------------------------------------------------------------------

Task<std::string> SyncEngine::getDeviceId() {
    actorChecker_.check();
    co_return co_await deviceIdentity_->getDeviceId();
}

Task<std::size_t> SyncEngine::getDirtyCount(std::string storeId) {
    actorChecker_.check();
    co_return dirtyTracker_.getDirtyCount(storeId);
}

Task<bool> SyncEngine::hasPendingChanges() {
    actorChecker_.check();
    co_return dirtyTracker_.hasPendingChanges();
}

Task<std::size_t> SyncEngine::getPendingChangesCount() {
    actorChecker_.check();
    std::size_t total = 0;
    for (const std::string& storeId : dirtyTracker_.getDirtyStores()) total += dirtyTracker_.getDirtyCount(storeId);
    co_return total;
}

}  // namespace folivar
