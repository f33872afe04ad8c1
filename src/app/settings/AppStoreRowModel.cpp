/*
 * Parses an app's optional icon address with Boost.URL for the row that draws it.
 */
#include "app/settings/AppStoreRowModel.h"

#include <boost/url/parse.hpp>

namespace folivar {

std::optional<boost::urls::url> AppStoreRowModel::iconURL() const {
    if (!app.iconUrl) return std::nullopt;
    auto parsed = boost::urls::parse_absolute_uri(*app.iconUrl);
    if (!parsed || !parsed->has_authority() || parsed->host().empty()) return std::nullopt;
    // The parse result only views iconUrl's characters, so the returned URL takes its own copy.
    return boost::urls::url(*parsed);
}

}  // namespace folivar
