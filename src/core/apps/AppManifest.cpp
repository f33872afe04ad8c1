/*
 * Turns manifest.json text into a manifest value and builds the paths of its page and icon. read()
 * loads the file and passes the text to decode(), which checks the members but not where the paths
 * lead; pathLeavingBundle() does that and has to be called before the joined paths are used. The
 * path getters give a result once a caller has set bundlePath.
 */
#include "core/apps/AppManifest.h"

#include "core/apps/JSONMembers.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace folivar {

namespace {

// Judges the text alone, without touching the disk. "a/../b" is refused although it would end up
// inside, while "a..b" passes because whole components are compared.
bool leavesFolder(const std::string& relative) {
    std::filesystem::path path(relative);
    // Joining an absolute path discards the left side: "/apps/x" joined with "/etc/y" gives
    // "/etc/y".
    if (path.has_root_path()) return true;
    for (const auto& part : path) {
        if (part == "..") return true;
    }
    return false;
}

}  // namespace

AppManifest AppManifest::decode(std::string_view json) {
    const JSONValue root = JSONValue::decode(json);
    const JSONObject& object = jsonMembers::object(root, "The manifest");

    AppManifest manifest;
    manifest.id = jsonMembers::requiredString(object, "id");
    manifest.name = jsonMembers::requiredString(object, "name");
    manifest.version = jsonMembers::requiredString(object, "version");
    manifest.entry = jsonMembers::requiredString(object, "entry");
    manifest.icon = jsonMembers::optionalString(object, "icon");
    // Copied, because schema points into root, which ends with this call.
    if (const JSONValue* schema = jsonMembers::find(object, "configSchema")) manifest.configSchema = *schema;
    return manifest;
}

AppManifest AppManifest::read(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    std::ifstream in(file, std::ios::binary);
    if (!in) throw fs::filesystem_error("Cannot open the file", file, std::make_error_code(std::errc::io_error));
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw fs::filesystem_error("Cannot read the file", file, std::make_error_code(std::errc::io_error));
    return decode(text);
}

std::optional<std::filesystem::path> AppManifest::getEntryURL() const {
    if (!bundlePath) return std::nullopt;
    return *bundlePath / entry;
}

std::optional<std::filesystem::path> AppManifest::getIconURL() const {
    if (!icon || !bundlePath) return std::nullopt;
    return *bundlePath / *icon;
}

std::optional<std::string> AppManifest::pathLeavingBundle() const {
    if (leavesFolder(entry)) return "Entry file outside the bundle: " + entry;
    if (icon && leavesFolder(*icon)) return "Icon outside the bundle: " + *icon;
    return std::nullopt;
}

}  // namespace folivar
