#pragma once

#include "core/json/JSONValue.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace folivar {

// The decoded manifest.json of an app, with the folder it was loaded from. A plain value,
// copied freely between actors. Everything but bundlePath is fixed once decoded.
//
// manifest.json is one JSON object: "id", "name", "version" and "entry" are required
// strings, "icon" an optional string and "configSchema" any JSON value, kept unchanged.
// A null member counts as absent; other members are ignored.
struct AppManifest {
    std::string id;
    std::string name;
    std::string version;
    std::string entry;
    std::optional<std::string> icon;
    std::optional<JSONValue> configSchema;
    // The app's folder; absent in a freshly decoded manifest.
    std::optional<std::filesystem::path> bundlePath;

    // Decodes manifest.json text. Throws JSONDecodingError for malformed text, a missing or
    // null required member, or a member of the wrong kind.
    static AppManifest decode(std::string_view json);
    // Reads and decodes the manifest file at `file`. Throws std::filesystem::filesystem_error
    // when the file cannot be opened or read, and what decode() throws.
    static AppManifest read(const std::filesystem::path& file);

    // bundlePath with entry appended; absent without bundlePath.
    std::optional<std::filesystem::path> getEntryURL() const;
    // bundlePath with icon appended; absent without icon or bundlePath.
    std::optional<std::filesystem::path> getIconURL() const;

    // Why "entry" or "icon" would lead outside the app's folder (an absolute path, or a ".."
    // component), or nothing when both stay inside. A page or icon outside the folder would
    // let a bundle show any file of the user, so such a manifest is not accepted.
    std::optional<std::string> pathLeavingBundle() const;

    friend bool operator==(const AppManifest&, const AppManifest&) = default;
};

}  // namespace folivar
