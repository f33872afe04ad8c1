/*
 * Keeps a store's record as JSON text in its folder, turning every read failure it detects into an
 * empty result while write failures reach the caller.
 */
#include "core/storage/StoreMetadataFile.h"

#include "platform/AtomicFile.h"

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace folivar {

namespace fs = std::filesystem;

std::optional<StoreMetadata> StoreMetadataFile::read(const fs::path& directory) {
    const auto file = directory / fileName;
    std::error_code error;
    // With the error code passed in, a failed lookup yields false instead of throwing.
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    try {
        // An empty file ends in the catch too, since empty text is not JSON.
        return StoreMetadata::decode(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void StoreMetadataFile::write(const fs::path& directory, const StoreMetadata& record) {
    // The text is complete before the file is touched, so a failed encode leaves the old record.
    AtomicFile::writeOwned(directory / fileName, record.encode());
}

void StoreMetadataFile::removeLeftTemporaries(const fs::path& directory) {
    AtomicFile::removeLeftTemporaries(directory / fileName);
}

}  // namespace folivar
