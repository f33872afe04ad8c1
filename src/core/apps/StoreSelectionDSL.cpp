/*
 * Turns the text of a store selection into a selector and applies selectors to stores. parse()
 * trims the text, splits it at the bars and sorts the parts into a set of tags and a set of ids,
 * which become one selector or a union of two. evaluate() then picks ids out of a whole store
 * list, while matches() answers for a single store. The two switch over the same cases separately,
 * so a change to what a case selects has to be made in both.
 */
#include "core/apps/StoreSelectionDSL.h"

#include <utf8proc.h>

#include <algorithm>
#include <unordered_set>

namespace folivar {

namespace {

constexpr std::string_view kTagMarker = "#";
constexpr std::string_view kStoreIdMarker = "store:";

// The tab is named separately because Unicode classes it as a control character, not as a space
// separator. A line feed is a control character too and stays part of the text.
bool isBlank(utf8proc_int32_t codepoint) {
    return codepoint == '\t' || utf8proc_category(codepoint) == UTF8PROC_CATEGORY_ZS;
}

// Walks the smaller set and looks each item up in the larger one, which keeps the number of
// lookups low. If either set is empty the answer is false, so a store without tags matches no tag
// selector.
bool sharesMember(const std::set<std::string>& a, const std::set<std::string>& b) {
    const auto& smaller = a.size() <= b.size() ? a : b;
    const auto& larger = a.size() <= b.size() ? b : a;
    return std::any_of(smaller.begin(), smaller.end(), [&](const auto& item) { return larger.contains(item); });
}

// The ids of the stores that `selected` accepts, in the list's order, each once.
template <class Predicate>
std::vector<std::string> idsInListOrder(const std::vector<StoreMetadata>& stores, Predicate selected) {
    std::vector<std::string> ids;
    // Holds views into the ids of `stores`, so no id is copied just to be remembered.
    std::unordered_set<std::string_view> seen;
    for (const auto& store : stores) {
        // The predicate runs first so that an id is marked as seen only once it is selected. With
        // two entries of the same id, a first one that is refused does not block a second one that
        // is accepted.
        if (selected(store) && seen.insert(store.id).second) ids.push_back(store.id);
    }
    return ids;
}

std::set<std::string> idsOf(const std::vector<StoreMetadata>& stores) {
    std::set<std::string> ids;
    for (const auto& store : stores) ids.insert(store.id);
    return ids;
}

}  // namespace

std::string_view StoreSelectionDSL::trimBlanks(std::string_view text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    std::size_t offset = 0;
    // `begin` starts at its highest value and `end` at its lowest, so text made of blanks alone
    // leaves begin >= end and gives an empty view. For a space, "a" and a two-byte no-break space,
    // "a" sets begin to 1 and end to 2, and the result is "a".
    std::size_t begin = text.size();
    std::size_t end = 0;
    while (offset < text.size()) {
        utf8proc_int32_t codepoint = -1;
        const auto used = utf8proc_iterate(bytes + offset, static_cast<utf8proc_ssize_t>(text.size() - offset),
                                           &codepoint);
        // A byte that is not valid UTF-8 is no blank; it is kept as one unit.
        const std::size_t length = used > 0 ? static_cast<std::size_t>(used) : 1;
        if (used <= 0 || !isBlank(codepoint)) {
            begin = std::min(begin, offset);
            end = offset + length;
        }
        offset += length;
    }
    if (begin >= end) return text.substr(0, 0);
    return text.substr(begin, end - begin);
}

StoreSelector StoreSelectionDSL::parse(std::string_view expression) {
    const auto trimmed = trimBlanks(expression);
    // "*" counts only as the whole expression. In "*|#a" it is an ordinary part and fails as an
    // unknown selector.
    if (trimmed.empty() || trimmed == "*") return StoreSelector::all();

    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto bar = trimmed.find('|', start);
        const auto part = trimBlanks(trimmed.substr(start, bar == std::string_view::npos ? bar : bar - start));
        // Empty parts are skipped, so "#a||#b" reads like "#a|#b", and a lone "|" leaves no parts
        // and selects every store.
        if (!part.empty()) parts.push_back(part);
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    if (parts.empty()) return StoreSelector::all();

    std::set<std::string> tags;
    std::set<std::string> ids;
    for (const auto part : parts) {
        if (part.starts_with(kTagMarker)) {
            // The text behind the marker is not trimmed again: "# a" gives the tag " a", with its
            // space.
            const auto tag = part.substr(kTagMarker.size());
            if (tag.empty()) throw StoreSelectionError::invalidExpression("Empty tag in: " + std::string(expression));
            tags.emplace(tag);
        } else if (part.starts_with(kStoreIdMarker)) {
            const auto id = part.substr(kStoreIdMarker.size());
            if (id.empty()) {
                throw StoreSelectionError::invalidExpression("Empty store ID in: " + std::string(expression));
            }
            ids.emplace(id);
        } else {
            throw StoreSelectionError::invalidExpression("Unknown selector: " + std::string(part));
        }
    }

    // "#a|store:s1|#b" becomes the union of tags {a, b} and ids {s1}. At least one set is filled
    // here, since each part either added to one or threw.
    if (!tags.empty() && !ids.empty()) {
        return StoreSelector::combined({StoreSelector::tags(std::move(tags)), StoreSelector::storeIds(std::move(ids))});
    }
    if (!tags.empty()) return StoreSelector::tags(std::move(tags));
    return StoreSelector::storeIds(std::move(ids));
}

std::vector<std::string> StoreSelectionDSL::evaluate(const StoreSelector& selector,
                                                     const std::vector<StoreMetadata>& stores) {
    switch (selector.kind()) {
        case StoreSelector::Kind::all:
            return idsInListOrder(stores, [](const StoreMetadata&) { return true; });
        case StoreSelector::Kind::tags:
            return idsInListOrder(stores, [&](const StoreMetadata& store) {
                // tagSet() is not null in this case, because kind() and tagSet() read the same
                // variant. The same holds for the payloads in the cases below.
                return sharesMember(store.tags, *selector.tagSet());
            });
        case StoreSelector::Kind::storeIds: {
            // std::set orders std::string bytewise as unsigned char, which for UTF-8 is code-point order.
            const auto known = idsOf(stores);
            std::vector<std::string> ids;
            // Both ranges must be sorted by the same order, which the two sets provide. Ids
            // without a store drop out: {s9, s3, s1} against stores s3, s2, s1 gives s1, s3.
            std::set_intersection(selector.storeIdSet()->begin(), selector.storeIdSet()->end(), known.begin(),
                                  known.end(), std::back_inserter(ids));
            return ids;
        }
        case StoreSelector::Kind::combined: {
            // The set merges stores selected by more than one member and sorts the result. If s2
            // and s1 are listed in that order and both carry tag a, "#a" gives s2, s1, but
            // "#a|store:s1" gives s1, s2.
            std::set<std::string> united;
            for (const auto& member : *selector.members()) {
                auto ids = evaluate(member, stores);
                united.insert(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
            }
            return {united.begin(), united.end()};
        }
    }
    return {};
}

bool StoreSelectionDSL::matches(const StoreSelector& selector, const StoreMetadata& store) {
    switch (selector.kind()) {
        case StoreSelector::Kind::all: return true;
        case StoreSelector::Kind::tags: return sharesMember(store.tags, *selector.tagSet());
        case StoreSelector::Kind::storeIds: return selector.storeIdSet()->contains(store.id);
        case StoreSelector::Kind::combined: {
            const auto& members = *selector.members();
            return std::any_of(members.begin(), members.end(),
                               [&](const StoreSelector& member) { return matches(member, store); });
        }
    }
    return false;
}

}  // namespace folivar
