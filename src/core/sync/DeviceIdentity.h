#pragma once

#include "platform/ActorChecker.h"
#include "platform/Executor.h"
#include "platform/UserDefaults.h"

#include <memory>
#include <optional>
#include <string>

namespace folivar {

// The id of this installation ("device_" followed by a lower-case random UUID), which the
// sync engine sends to the relay with every connection. The id is made once, kept in the user
// defaults under "folivar.deviceId" and then reused by every instance, namespace and run that
// shares those defaults; any text already stored there is taken as it is.
//
// An actor on the core executor: each instance caches the id after its first read, so it
// makes at most one id and reads the defaults at most once until resetDeviceId().
class DeviceIdentity {
public:
    static constexpr const char* defaultsKey = "folivar.deviceId";

    explicit DeviceIdentity(std::shared_ptr<UserDefaults> userDefaults);

    // Never fails: when the new id cannot be stored, it is still used (and cached) for the
    // lifetime of this instance.
    Task<std::string> getDeviceId();

    // Forgets the stored and the cached id, so that the next getDeviceId() makes a new one.
    Task<void> resetDeviceId();

private:
    std::string generateAndStore();

    std::shared_ptr<UserDefaults> userDefaults_;
    std::optional<std::string> cachedDeviceId_;
    ActorChecker actorChecker_{"DeviceIdentity"};
};

}  // namespace folivar
