/*
 * Converts a scan's prefix and filter to JSON and back; reading looks up only these two members.
 */
#include "core/index/ScanQuery.h"

#include "core/json/JSONRecordFields.h"

namespace folivar {

using namespace jsonRecordFields;

JSONValue ScanQuery::toJSON() const {
    JSONObject object;
    if (prefix) object.emplace("prefix", *prefix);
    if (filter) object.emplace("filter", *filter);
    return object;
}

ScanQuery ScanQuery::fromJSON(const JSONValue& json) {
    const JSONObject& object = requireObject(json);
    ScanQuery query;
    query.prefix = optionalString(object, "prefix");
    // Null reads as absent, but {} gives a present, empty filter, which still limits a scan to
    // rows holding objects.
    if (const JSONValue* filter = member(object, "filter"); filter && !filter->isNull()) {
        const JSONObject* entries = filter->objectValue();
        if (!entries) throwTypeMismatch("filter", "an object");
        query.filter = *entries;
    }
    return query;
}

}  // namespace folivar
