/*
 * Translates the image names the screens use into freedesktop icon names through a fixed table.
 */
#include "app/SystemIcon.h"

#include <map>

namespace folivar {

std::string systemIcon(const std::string& systemImageName) {
    // Built on the first call and kept for later ones. Several names may share an icon, as both
    // person.circle forms do.
    static const std::map<std::string, std::string> icons{
        {"exclamationmark.triangle", "dialog-warning-symbolic"},
        {"square.grid.2x2", "view-grid-symbolic"},
        {"gear", "emblem-system-symbolic"},
        {"trash", "user-trash-symbolic"},
        {"plus", "list-add-symbolic"},
        {"folder.fill", "folder-symbolic"},
        {"laptopcomputer", "computer-symbolic"},
        {"tag", "bookmark-new-symbolic"},
        {"person.2", "system-users-symbolic"},
        {"xmark.circle.fill", "window-close-symbolic"},
        {"plus.square", "document-open-symbolic"},
        {"arrow.clockwise", "view-refresh-symbolic"},
        {"magnifyingglass", "system-search-symbolic"},
        {"cloud.fill", "weather-overcast-symbolic"},
        {"person.circle", "avatar-default-symbolic"},
        {"person.circle.fill", "avatar-default-symbolic"},
        {"chevron.up", "pan-up-symbolic"},
        {"chevron.down", "pan-down-symbolic"},
    };
    // An unlisted name yields the missing-image icon, so a new name used by a screen needs an
    // entry here to show its own picture.
    auto icon = icons.find(systemImageName);
    return icon == icons.end() ? "image-missing-symbolic" : icon->second;
}

}  // namespace folivar
