#pragma once

#include "core/storage/StoreMetadata.h"

#include <filesystem>
#include <optional>

namespace folivar {

// The metadata.json in a store folder, which describes the store to whoever opens the folder.
class StoreMetadataFile {
public:
    static constexpr const char* fileName = "metadata.json";

    // The record of <directory>/metadata.json, or nothing when it is missing, unreadable or does
    // not decode.
    static std::optional<StoreMetadata> read(const std::filesystem::path& directory);
    // Replaces <directory>/metadata.json atomically: a crash while it is written must not leave a
    // store that cannot open. Throws std::filesystem::filesystem_error.
    static void write(const std::filesystem::path& directory, const StoreMetadata& record);
    // Removes the temporary files that writes of <directory>/metadata.json cut short by a kill
    // left in the folder (only those).
    static void removeLeftTemporaries(const std::filesystem::path& directory);
};

}  // namespace folivar
