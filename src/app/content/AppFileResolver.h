#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace folivar {

// Decides which file of an app's folder a page may read. A request path (as it appears in the
// URL, percent-encoded) names a file relative to the folder; the answer is the file's real path
// only when that is a regular file inside the folder after every link is followed. Parent
// segments (also when percent-encoded), encoded separators or NULs, bad percent-encoding and
// links that lead out are refused, so a page can reach nothing its folder does not hold.
class AppFileResolver {
public:
    explicit AppFileResolver(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }

    // The real path of the file, or nothing when the request is refused or names no regular file.
    std::optional<std::filesystem::path> resolve(std::string_view urlPath) const;

    // The path that resolve() would be given for `file` (relative to the folder), percent-encoded.
    static std::string urlPathFor(const std::filesystem::path& relativeFile);

    // The MIME type for a file name, from its extension ("application/octet-stream" when unknown).
    static std::string mimeTypeFor(const std::filesystem::path& name);

private:
    std::filesystem::path folder_;
};

}  // namespace folivar
