/*
 * Resolves the installation id from the nearest source: the instance's cached copy, then the text
 * in the user defaults, then a newly made UUID that is written back. Filesystem failures while
 * writing or removing the stored text are logged and go no further, so callers see only the id.
 */
#include "core/sync/DeviceIdentity.h"

#include "platform/Log.h"
#include "platform/Uuid.h"

#include <filesystem>

namespace folivar {

DeviceIdentity::DeviceIdentity(std::shared_ptr<UserDefaults> userDefaults) : userDefaults_(std::move(userDefaults)) {}

Task<std::string> DeviceIdentity::getDeviceId() {
    actorChecker_.check();
    if (!cachedDeviceId_) {
        if (auto stored = userDefaults_->getString(defaultsKey)) {
            cachedDeviceId_ = std::move(*stored);
        } else {
            cachedDeviceId_ = generateAndStore();
        }
    }
    // Both branches above have filled the cache, even when storing failed, so the dereference is
    // valid. The text is copied out, and the cache stays intact.
    co_return *cachedDeviceId_;
}

Task<void> DeviceIdentity::resetDeviceId() {
    actorChecker_.check();
    cachedDeviceId_.reset();
    try {
        userDefaults_->remove(defaultsKey);
    } catch (const std::filesystem::filesystem_error& error) {
        log("DeviceIdentity", std::string("Failed to remove device ID: ") + error.what());
    }
    co_return;
}

std::string DeviceIdentity::generateAndStore() {
    std::string deviceId = "device_" + Uuid::random().lowercaseString();
    try {
        userDefaults_->setString(defaultsKey, deviceId);
    } catch (const std::filesystem::filesystem_error& error) {
        // Without the defaults the id still serves this instance; the next run makes another.
        log("DeviceIdentity", std::string("Failed to store device ID: ") + error.what());
    }
    log("DeviceIdentity", "Generated new device ID: " + deviceId);
    return deviceId;
}

}  // namespace folivar
