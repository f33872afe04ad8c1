#pragma once

#include "app/StoreSyncStatus.h"
#include "core/storage/StoreMetadata.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace folivar {

// The texts and badge of one store row of the settings page. Pure functions of the values the
// page hands the row; the row holds no state and starts no work.
class StoreRowModel {
public:
    enum class BadgeColour { orange, green, gray };

    struct SyncBadge {
        std::string label;
        BadgeColour colour;
    };

    static constexpr const char* localOnlyLabel = "Local Only";

    // Every tag with one "#" in front, joined with single spaces, in the set's order; none for
    // a store without tags.
    static std::optional<std::string> tagsLine(const std::set<std::string>& tags);
    // "<count> item<s> · Created <date>".
    static std::string infoLine(std::int64_t itemCount, Timestamp createdAt);
    // The date without a time as an abbreviated month name with day and year, in the user's
    // locale, calendar and time zone: "Dec 16, 2026", "16. Dez. 2026", "2026年12月16日".
    static std::string formatCreationDate(Timestamp createdAt);
    static SyncBadge syncBadge(const StoreSyncStatus& status);
    // An offline-only store shows the local-only badge in place of any sync state.
    static bool showsLocalOnlyBadge(const StoreMetadata& store) { return store.isOfflineOnly; }
};

}  // namespace folivar
