/*
 * Compares strings and objects as Unicode text, trying bytes first and normalising to NFC only
 * when they differ. Objects are walked side by side in their stored order, and the first differing
 * name switches to a comparison by normalised names.
 */
#include "core/json/JSONTextEquality.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace folivar::jsonTextEquality {
namespace {

bool isAscii(std::string_view text) {
    // Unsigned, since a plain char may be signed and would then never reach 0x80.
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// NFC form of `text`; nothing when it is not valid UTF-8.
std::optional<std::string> canonicalForm(std::string_view text) {
    utf8proc_uint8_t* mapped = nullptr;
    utf8proc_ssize_t length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                           static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                                           static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // A negative length is an error code, and no buffer is handed over to free.
    if (length < 0) return std::nullopt;
    // utf8proc allocates the result with malloc, so it is released with free, even if building the
    // string throws.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
    return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

// Needs objects of equal size, as one index runs over both lists. Sorting again is necessary
// because normalising moves names: "e" with a combining acute sorts before "f", the single
// character U+00E9 after "z".
bool equalObjectsByCanonicalKeys(const JSONObject& a, const JSONObject& b) {
    using Entry = std::pair<std::string, const JSONValue*>;
    auto canonicalEntries = [](const JSONObject& object) {
        std::vector<Entry> entries;
        entries.reserve(object.size());
        for (const auto& [key, value] : object) {
            // A name that is not valid UTF-8 keeps its bytes, so it can still match the same
            // bytes.
            entries.emplace_back(canonicalForm(key).value_or(key), &value);
        }
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& x, const Entry& y) { return x.first < y.first; });
        return entries;
    };
    auto entriesA = canonicalEntries(a);
    auto entriesB = canonicalEntries(b);
    for (std::size_t i = 0; i < entriesA.size(); ++i) {
        if (entriesA[i].first != entriesB[i].first || !(*entriesA[i].second == *entriesB[i].second)) return false;
    }
    return true;
}

}  // namespace

// Texts are equal when they are canonically equivalent. Most texts are byte-equal or
// plainly different ASCII, so normalisation only runs when non-ASCII text differs.
bool equalText(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // NFC leaves ASCII unchanged, so differing ASCII texts are unequal. One ASCII side is not
    // enough: the Kelvin sign U+212A normalises to "K".
    if (isAscii(a) && isAscii(b)) return false;
    auto canonicalA = canonicalForm(a);
    auto canonicalB = canonicalForm(b);
    // Invalid UTF-8 has no canonical form, so it equals nothing beyond the identical bytes
    // accepted above.
    return canonicalA && canonicalB && *canonicalA == *canonicalB;
}

bool equalObjects(const JSONObject& a, const JSONObject& b) {
    if (a.size() != b.size()) return false;
    auto itB = b.begin();
    for (auto itA = a.begin(); itA != a.end(); ++itA, ++itB) {
        // Starts over with all members, because from here on equal names may stand at different
        // positions.
        if (itA->first != itB->first) return equalObjectsByCanonicalKeys(a, b);
        if (!(itA->second == itB->second)) return false;
    }
    return true;
}

}  // namespace folivar::jsonTextEquality
