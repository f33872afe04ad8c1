// The bridge handler's sync part: the namespace's sync engine and its remote-change callback,
// the page operations "sync.connect", "sync.disconnect", "sync.syncStore" and "sync.status",
// the sync start for a store a page creates, and the pushes after page writes.
#include "core/bridge/BridgeHandler.h"

#include "core/Configuration.h"
#include "core/bridge/BridgeParameters.h"
#include "core/sync/SyncEngine.h"
#include "platform/Log.h"

#include <boost/url/parse.hpp>

namespace folivar {
std::shared_ptr<SyncEngine> BridgeHandler::getSyncEngine() const {
    actorChecker_.check();
    return syncEngine_;
}

Task<void> BridgeHandler::configureSyncEngine(boost::urls::url relayURL) {
    actorChecker_.check();
    auto self = shared_from_this();
    if (std::shared_ptr<SyncEngine> previous = syncEngine_) {
        co_await previous->disconnect();
        if (syncEngine_ == previous) syncEngine_.reset();
    }
    auto engine = std::make_shared<SyncEngine>(storeManager_, std::move(relayURL), storeManager_->getDataDirectory());
    engine->setOnRemoteChange(remoteChangeCallback(weak_from_this()));
    syncEngine_ = std::move(engine);
}

SyncEngine::RemoteChangeCallback BridgeHandler::remoteChangeCallback(std::weak_ptr<BridgeHandler> weakHandler) {
    return [weakHandler](std::string storeId, std::string key) -> Task<void> {
        return onRemoteChange(weakHandler, std::move(storeId), std::move(key));
    };
}

Task<void> BridgeHandler::onRemoteChange(std::weak_ptr<BridgeHandler> weakHandler, std::string storeId, std::string key) {
    log(kTag, "Remote change received: " + storeId + "/" + key);
    co_await announceChange(std::move(weakHandler), std::move(storeId), std::move(key));
}

Task<void> BridgeHandler::announceChange(std::weak_ptr<BridgeHandler> weakHandler, std::string storeId, std::string key) {
    // The handler is looked up afresh before each step: the session may end meanwhile.
    if (auto handler = weakHandler.lock()) {
        co_await handler->subscriptionManager_->notifyWrite(storeId, key);
    }
    if (auto handler = weakHandler.lock()) {
        co_await handler->storeManager_->notifyChange(storeId, key);
    }
}

Task<void> BridgeHandler::releaseSyncEngine() {
    std::shared_ptr<SyncEngine> engine = syncEngine_;
    if (!engine) co_return;
    co_await engine->disconnect();
    if (syncEngine_ == engine) syncEngine_.reset();
}

// ---- pushes after page writes ---------------------------------------------------------------------

Task<void> BridgeHandler::pushChangesToSync(const std::string& storeId, const std::vector<std::string>& keys) {
    std::shared_ptr<SyncEngine> engine = syncEngine_;
    if (!engine) co_return;
    try {
        co_await engine->pushChanges(storeId, keys);
    } catch (const std::exception&) {
        // The write stands; the keys stay recorded as unsynced for the next exchange.
    }
}

Task<void> BridgeHandler::pushDeletionsToSync(const std::string& storeId, const std::vector<std::string>& keys) {
    std::shared_ptr<SyncEngine> engine = syncEngine_;
    if (!engine) co_return;
    try {
        co_await engine->pushDeletions(storeId, keys);
    } catch (const std::exception&) {
        // The deletion stands; it stays pending for the next exchange.
    }
}

Task<void> BridgeHandler::startSyncForNewStore(const std::string& storeId) {
    std::shared_ptr<SyncEngine> engine = syncEngine_;
    if (!engine || !engine->getIsConnected()) co_return;
    try {
        co_await engine->syncStore(storeId);
    } catch (const std::exception&) {
        // The store exists either way; the next resync opens its exchange.
    }
}

// ---- page operations ------------------------------------------------------------------------------

Task<boost::json::value> BridgeHandler::handleSyncConnect(const boost::json::value& payload) {
    const BridgeParameters parameters(payload);
    const auto text = parameters.optionalText("url");
    if (!text) throw BridgeError::missingParameter("url");
    auto parsed = boost::urls::parse_uri(*text);
    if (!parsed) throw BridgeError::missingParameter("url");
    // Pages may only point the engine at the relay this program is configured for.
    const ServerConfiguration configuration = ServerConfiguration::current();
    if (*text != configuration.relayURL.buffer()) {
        throw BridgeError::invalidParameter("url", "Only the configured relay endpoint is accepted");
    }
    std::shared_ptr<SyncEngine> current = syncEngine_;
    // Already connected there: a new engine would only cut the session's connection.
    if (current && current->getIsConnected() && current->relayURL().buffer() == *text) co_return ok();
    // The replacement keeps the session's sign-in; without it the relay would refuse it and the
    // user's sync would stop.
    std::optional<std::string> token = current ? current->authToken() : std::nullopt;
    std::optional<std::string> userId = current ? current->userId() : std::nullopt;
    co_await configureSyncEngine(boost::urls::url(*parsed));
    std::shared_ptr<SyncEngine> engine = syncEngine_;
    engine->setAuth(std::move(token), std::move(userId));
    co_await engine->connect();
    co_return ok();
}

Task<boost::json::value> BridgeHandler::handleSyncDisconnect() {
    if (std::shared_ptr<SyncEngine> engine = syncEngine_) {
        co_await engine->disconnect();
    }
    co_return ok();
}

Task<boost::json::value> BridgeHandler::handleSyncStore(const boost::json::value& payload, const View& view) {
    const BridgeParameters parameters(payload);
    const auto storeId = parameters.text("storeId");
    co_await checkStoreAllowed(storeId, view);
    if (std::shared_ptr<SyncEngine> engine = syncEngine_) {
        co_await engine->syncStore(storeId);
    }
    co_return ok();
}

Task<boost::json::value> BridgeHandler::handleSyncStatus() {
    std::shared_ptr<SyncEngine> engine = syncEngine_;
    co_return boost::json::object{{"connected", engine ? engine->getIsConnected() : false}};
}

}  // namespace folivar
