#include "app/settings/StoreRowModel.h"

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <chrono>
#include <memory>

namespace folivar {

std::optional<std::string> StoreRowModel::tagsLine(const std::set<std::string>& tags) {
    if (tags.empty()) return std::nullopt;
    std::string line;
    for (const std::string& tag : tags) {
        if (!line.empty()) line += ' ';
        line += '#' + tag;
    }
    return line;
}

std::string StoreRowModel::infoLine(std::int64_t itemCount, Timestamp createdAt) {
    return std::to_string(itemCount) + (itemCount == 1 ? " item" : " items") + " \u00B7 Created " +
           formatCreationDate(createdAt);
}

std::string StoreRowModel::formatCreationDate(Timestamp createdAt) {
    // ICU reads the user's locale from the environment (LC_ALL, LC_TIME, LANG) and the time
    // zone from TZ or the system's setting, as the desktop's own date displays do. The medium
    // date style writes the month as a number in many locales ("16.12.2026"), so the pattern is
    // the locale's own for an abbreviated month name with day and year.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale = icu::Locale::getDefault();
    std::unique_ptr<icu::DateTimePatternGenerator> patterns(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_FAILURE(status)) return {};
    icu::UnicodeString pattern = patterns->getBestPattern(icu::UnicodeString("yMMMd"), status);
    if (U_FAILURE(status)) return {};
    icu::SimpleDateFormat format(pattern, locale, status);
    if (U_FAILURE(status)) return {};
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(createdAt.time_since_epoch());
    icu::UnicodeString text;
    format.format(static_cast<UDate>(milliseconds.count()), text);
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

StoreRowModel::SyncBadge StoreRowModel::syncBadge(const StoreSyncStatus& status) {
    switch (status.kind()) {
    case StoreSyncStatus::Case::pending:
        return {std::to_string(status.count()) + " pending", BadgeColour::orange};
    case StoreSyncStatus::Case::synced:
        return {"Synced", BadgeColour::green};
    case StoreSyncStatus::Case::offline:
        break;
    }
    return {"Offline", BadgeColour::gray};
}

}  // namespace folivar
