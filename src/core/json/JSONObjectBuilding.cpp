#include "core/json/JSONObjectBuilding.h"

#include <algorithm>
#include <utility>

namespace folivar::jsonObjectBuilding {
namespace {

// Members sorted by name with duplicates removed, the last of equal names winning (as a
// repeated member in JSON text replaces the earlier one). Text we wrote ourselves is
// already sorted, which the first check finds in one pass.
JSONObject::sequence_type sortedUnique(JSONObject::sequence_type members) {
    auto byName = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (std::adjacent_find(members.begin(), members.end(), [](const auto& a, const auto& b) {
            return !(a.first < b.first);
        }) == members.end()) {
        return members;
    }
    std::stable_sort(members.begin(), members.end(), byName);
    auto out = members.begin();
    for (auto it = members.begin(); it != members.end(); ++it) {
        auto next = it + 1;
        if (next != members.end() && next->first == it->first) continue;  // a later one wins
        if (out != it) *out = std::move(*it);
        ++out;
    }
    members.erase(out, members.end());
    return members;
}

}  // namespace

JSONObject makeObject(JSONObject::sequence_type members) {
    JSONObject object;
    object.adopt_sequence(boost::container::ordered_unique_range, sortedUnique(std::move(members)));
    return object;
}

}  // namespace folivar::jsonObjectBuilding
