/*
 * Maps URL paths to files inside one folder and back, and picks a MIME type by extension.
 * resolve() works in two stages: it first decodes and checks the path as text, then has the file
 * system follow links and compares the real locations. Both are needed, since the text check
 * cannot see links. The object keeps only the folder, so each call reflects the files as they are
 * then.
 */
#include "app/content/AppFileResolver.h"

#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <system_error>
#include <vector>

namespace folivar {

namespace fs = std::filesystem;

namespace {

// Splits the encoded path at its separators and decodes each segment; nothing when a segment is
// badly encoded or would step outside the folder or name something else than one plain name.
std::optional<std::vector<std::string>> decodedSegments(std::string_view urlPath) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    // The bound includes size() so that the text after the last separator is handled, even when it
    // is empty. end + 1 then passes size() and ends the loop.
    while (start <= urlPath.size()) {
        std::size_t end = std::min(urlPath.find('/', start), urlPath.size());
        std::string_view encoded = urlPath.substr(start, end - start);
        start = end + 1;
        auto checked = boost::urls::make_pct_string_view(encoded);
        if (!checked) return std::nullopt;
        // Decoding comes after splitting, so an encoded slash cannot act as a separator: "a%2Fb"
        // becomes the single segment "a/b" and is refused below. "%2e%2e" likewise becomes ".."
        // before it is compared.
        std::string segment = checked->decode();
        // Empty and "." segments change nothing, so "/a//b%20c" gives "a" and "b c".
        if (segment.empty() || segment == ".") continue;
        if (segment == ".." || segment.find('/') != std::string::npos ||
            segment.find('\0') != std::string::npos) {
            return std::nullopt;
        }
        segments.push_back(std::move(segment));
    }
    return segments;
}

bool isInside(const fs::path& candidate, const fs::path& folder) {
    // Comparing whole path components rather than characters keeps "/apps/notes2/x" out of
    // "/apps/notes". The folder itself is not inside either, as no component of the candidate is
    // left.
    auto [folderEnd, candidateAt] = std::mismatch(folder.begin(), folder.end(), candidate.begin(), candidate.end());
    return folderEnd == folder.end() && candidateAt != candidate.end();
}

}  // namespace

AppFileResolver::AppFileResolver(fs::path folder) : folder_(std::move(folder)) {}

std::optional<fs::path> AppFileResolver::resolve(std::string_view urlPath) const {
    auto segments = decodedSegments(urlPath);
    if (!segments || segments->empty()) return std::nullopt;
    fs::path candidate = folder_;
    for (const auto& segment : *segments) candidate /= segment;

    std::error_code error;
    // The folder is made canonical too; if it were reached through a link, its own files would
    // otherwise seem to lie outside it.
    fs::path realFolder = fs::canonical(folder_, error);
    if (error) return std::nullopt;
    fs::path realFile = fs::canonical(candidate, error);
    if (error || !isInside(realFile, realFolder)) return std::nullopt;
    if (!fs::is_regular_file(realFile, error)) return std::nullopt;
    return realFile;
}

std::string AppFileResolver::urlPathFor(const fs::path& relativeFile) {
    std::string path;
    // Each part is encoded by itself, so the slashes between parts stay separators. "docs/a
    // b.html" becomes "/docs/a%20b.html", which resolve() decodes back to the same segments.
    for (const auto& part : relativeFile.relative_path()) {
        path += '/';
        path += boost::urls::encode(part.string(), boost::urls::pchars);
    }
    return path;
}

std::string AppFileResolver::mimeTypeFor(const fs::path& name) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".txt", "text/plain"},
        {".xml", "application/xml"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".avif", "image/avif"},
        {".ico", "image/x-icon"},
        {".wasm", "application/wasm"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".mp3", "audio/mpeg"},
        {".ogg", "audio/ogg"},
        {".wav", "audio/wav"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
        {".pdf", "application/pdf"},
    };
    std::string extension = name.extension().string();
    // The keys are lower case, so "Photo.JPG" is looked up as ".jpg". The unsigned char parameter
    // matters because std::tolower is undefined for negative values, which bytes above 127 can be
    // as plain char.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto found = types.find(extension);
    return found == types.end() ? "application/octet-stream" : found->second;
}

}  // namespace folivar
