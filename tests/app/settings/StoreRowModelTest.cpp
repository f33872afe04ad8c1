/*
 * Tests the texts and badges of a store's row: tags, item count with creation date, sync state and
 * the local-only mark. The functions under test are static and take plain values. Dates also
 * depend on ICU's process-wide default locale and time zone, which a scope object sets for a block
 * and puts back afterwards.
 */
#include "app/settings/StoreRowModel.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/timezone.h>

namespace folivar {
namespace {

using BadgeColour = StoreRowModel::BadgeColour;

TEST(StoreRowModel, TagsLinePutsOneHashBeforeEveryStoredTag) {
    struct Case {
        std::set<std::string> tags;
        std::optional<std::string> line;
    };
    // No tags give no line at all rather than an empty one. A stored hash is kept, so "#already"
    // shows two; Home precedes work because the set sorts capitals first.
    const Case cases[] = {
        {{}, std::nullopt},
        {{"work"}, "#work"},
        {{"#already"}, "##already"},
        {{"work", "Home"}, "#Home #work"},
        {{"two words"}, "#two words"},
    };
    for (const Case& c : cases) EXPECT_EQ(StoreRowModel::tagsLine(c.tags), c.line) << ::testing::PrintToString(c.tags);
}

// Swaps ICU's default locale and time zone for its lifetime. The defaults belong to the whole
// process, so scopes may nest but must end in reverse order.
class LocaleScope {
public:
    LocaleScope(const char* locale, const char* zone) : locale_(icu::Locale::getDefault()), zone_(icu::TimeZone::createDefault()) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(locale), status);
        // adoptDefault takes ownership of the zone, so it is not deleted here.
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(zone));
    }
    ~LocaleScope() {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(locale_, status);
        // The saved copy from createDefault is handed over to ICU, which owns it from now on.
        icu::TimeZone::adoptDefault(zone_);
    }

private:
    icu::Locale locale_;
    icu::TimeZone* zone_;
};

TEST(StoreRowModel, InfoLineCountsItemsAndDatesInTheUsersLocaleAndZone) {
    // 2026-12-16 23:30 UTC: still the 16th in London, already the 17th in Tokyo.
    const auto created = StoreMetadata::fromMillisecondsSince1970(1797463800000);
    {
        LocaleScope scope("en_US", "Europe/London");
        struct Case {
            std::int64_t count;
            const char* line;
        };
        // Only a count of exactly 1 takes the singular, and large counts get no group separators
        // even in en_US.
        const Case cases[] = {
            {0, "0 items \u00B7 Created Dec 16, 2026"},
            {1, "1 item \u00B7 Created Dec 16, 2026"},
            {2, "2 items \u00B7 Created Dec 16, 2026"},
            {1234567, "1234567 items \u00B7 Created Dec 16, 2026"},
        };
        for (const Case& c : cases) EXPECT_EQ(StoreRowModel::infoLine(c.count, created), c.line);
    }
}

TEST(StoreRowModel, CreationDateNamesTheMonthInEveryLocale) {
    // 2026-12-16 23:30 UTC: still the 16th in London, already the 17th in Tokyo.
    const auto created = StoreMetadata::fromMillisecondsSince1970(1797463800000);
    struct Case {
        const char* locale;
        const char* zone;
        const char* date;
    };
    const Case cases[] = {
        {"en_US", "Europe/London", "Dec 16, 2026"},
        {"en_US", "Asia/Tokyo", "Dec 17, 2026"},
        {"de_DE", "Europe/London", "16. Dez. 2026"},
        {"ja_JP", "Europe/London", "2026\u5E7412\u670816\u65E5"},
    };
    for (const Case& c : cases) {
        LocaleScope scope(c.locale, c.zone);
        EXPECT_EQ(StoreRowModel::formatCreationDate(created), c.date) << c.locale << " " << c.zone;
    }
}

TEST(StoreRowModel, SyncBadgeShowsEachStatusInItsColour) {
    struct Case {
        StoreSyncStatus status;
        const char* label;
        BadgeColour colour;
    };
    // Pending with a count of 0 stays pending and orange; it is not turned into synced.
    const Case cases[] = {
        {StoreSyncStatus::pending(3), "3 pending", BadgeColour::orange},
        {StoreSyncStatus::pending(0), "0 pending", BadgeColour::orange},
        {StoreSyncStatus::synced(), "Synced", BadgeColour::green},
        {StoreSyncStatus::offline(), "Offline", BadgeColour::gray},
    };
    for (const Case& c : cases) {
        auto badge = StoreRowModel::syncBadge(c.status);
        EXPECT_EQ(badge.label, c.label);
        EXPECT_EQ(badge.colour, c.colour) << c.label;
    }
}

TEST(StoreRowModel, OfflineOnlyStoresShowTheLocalBadgeWhateverTheirSyncState) {
    StoreMetadata store;
    EXPECT_FALSE(StoreRowModel::showsLocalOnlyBadge(store));
    store.isOfflineOnly = true;
    EXPECT_TRUE(StoreRowModel::showsLocalOnlyBadge(store));
}

}  // namespace
}  // namespace folivar
