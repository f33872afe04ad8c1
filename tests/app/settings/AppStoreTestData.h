/*
 * Makes the data an app browser test feeds in: an index as JSON text, an app bundle as zip bytes,
 * and an installed app as a folder on disk. The index is assembled from the two plain structs,
 * while bundle and folder share one manifest writer, so the same id, name and version give the
 * same manifest in both. The functions keep no state between calls.
 */
#pragma once

#include "support/ZipBuilder.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace folivar::test {

// Registry indexes, app bundles and installed app folders for the app browser's tests.
struct RegistryVersion {
    std::string version;
    std::string url;
    // Without a value the index leaves the key out altogether instead of writing null.
    std::optional<std::string> sha256;
};

struct RegistryApp {
    std::string id;
    std::string name;
    std::string description;
    std::string author;
    // Written as given and not checked against the versions list, so a test can name a version the
    // list lacks.
    std::string latestVersion;
    std::vector<RegistryVersion> versions;
};

// `text` as a JSON string (quotes and backslashes escaped; the tests use no control characters).
inline std::string quoted(const std::string& text) {
    std::string json = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') json += '\\';
        json += c;
    }
    return json + "\"";
}

inline std::string registryIndex(const std::vector<RegistryApp>& apps) {
    std::string json = R"({"version": 1, "apps": [)";
    for (std::size_t i = 0; i < apps.size(); ++i) {
        const RegistryApp& app = apps[i];
        // The comma goes before every element but the first, so an empty list still gives valid
        // JSON. The std::string is needed because two character pointers cannot be added.
        json += std::string(i ? "," : "") + R"({"id": )" + quoted(app.id) + R"(, "name": )" + quoted(app.name) +
                R"(, "description": )" + quoted(app.description) + R"(, "author": )" + quoted(app.author) +
                R"(, "latestVersion": )" + quoted(app.latestVersion) + R"(, "versions": [)";
        for (std::size_t v = 0; v < app.versions.size(); ++v) {
            const RegistryVersion& version = app.versions[v];
            json += std::string(v ? "," : "") + R"({"version": )" + quoted(version.version) + R"(, "url": )" +
                    quoted(version.url) + R"(, "size": 1)";
            if (version.sha256) json += R"(, "sha256": )" + quoted(*version.sha256);
            json += "}";
        }
        json += "]}";
    }
    return json + "]}";
}

inline std::string manifestJson(const std::string& id, const std::string& name, const std::string& version) {
    return R"({"id": )" + quoted(id) + R"(, "name": )" + quoted(name) + R"(, "version": )" + quoted(version) +
           R"(, "entry": "index.html"})";
}

// A valid bundle whose page names its version.
inline std::string appBundle(const std::string& id, const std::string& name, const std::string& version) {
    return ZipBuilder()
        .file("manifest.json", manifestJson(id, name, version))
        .file("index.html", "<h1>" + name + " " + version + "</h1>")
        .bytes();
}

// Writes <root>/Apps/<id> as an installed app named `name`.
inline void writeInstalledApp(const std::filesystem::path& root, const std::string& id, const std::string& name,
                              const std::string& version) {
    auto folder = root / "Apps" / id;
    std::filesystem::create_directories(folder);
    // The unnamed stream closes at the end of the statement, so the file is complete on return.
    std::ofstream(folder / "manifest.json") << manifestJson(id, name, version);
    std::ofstream(folder / "index.html") << "<h1>" << name << "</h1>";
}

inline std::string readFileForTest(const std::filesystem::path& path) {
    // Binary mode keeps line endings as stored; a file that cannot be opened reads as an empty
    // string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace folivar::test
