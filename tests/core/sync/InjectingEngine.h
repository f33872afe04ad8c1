#pragma once

#include "core/sync/SyncEngine.h"

#include <utility>

namespace folivar::test {

// Hands relay messages to the engine as its receive loop would.
class InjectingEngine : public SyncEngine {
public:
    using SyncEngine::SyncEngine;
    Task<void> receive(SyncRelayMessage message) { return handleRelayMessage(std::move(message)); }
};

}  // namespace folivar::test
