/*
 * Converts store records to and from JSON, and their creation time between clock and number.
 * Reading is strict: decode() parses the text and passes it to fromJSON(), and both report bad
 * input as MetadataDecodingError. Writing has two forms that differ in the time: toJSON() gives
 * fractional seconds since 2001, which fromJSON() reads back, while toDictionary() gives whole
 * milliseconds since 1970. The time conversions back to a Timestamp clamp what it cannot hold.
 */
#include "core/storage/StoreMetadata.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>

#include <cmath>
#include <limits>

namespace folivar {
namespace {

using namespace std::chrono;

// 2001-01-01 00:00:00 UTC, the origin of the creation time in metadata.json.
constexpr seconds kEpoch2001{978'307'200};

// The seconds since 2001 that a Timestamp can hold (its nanosecond count must fit in 64 bits),
// with a margin for the fraction.
bool representableSecondsSince2001(double secondsValue) {
    if (!std::isfinite(secondsValue)) return false;
    // With nanosecond ticks the largest Timestamp is 9223372036 whole seconds after 1970; less
    // 978307200 and the margin of 2, the limit is 8245064834. The same distance before 2001 also
    // fits, as 2001 lies after 1970.
    const double limit = static_cast<double>(duration_cast<seconds>(Timestamp::duration::max()).count()) -
                         static_cast<double>(kEpoch2001.count()) - 2.0;
    return secondsValue < limit && secondsValue > -limit;
}

// A member that is present but null passes here and is refused by the type check of the caller.
const boost::json::value& requiredMember(const boost::json::object& object, std::string_view name) {
    const auto* member = object.if_contains(name);
    if (!member) throw MetadataDecodingError("member \"" + std::string(name) + "\" is missing");
    return *member;
}

std::string requiredString(const boost::json::object& object, std::string_view name) {
    const auto& member = requiredMember(object, name);
    if (!member.is_string()) throw MetadataDecodingError("member \"" + std::string(name) + "\" is not a string");
    return std::string(member.get_string());
}

double requiredNumber(const boost::json::object& object, std::string_view name) {
    const auto& member = requiredMember(object, name);
    if (!member.is_number()) throw MetadataDecodingError("member \"" + std::string(name) + "\" is not a number");
    // Integers count as numbers too, so 0 is read like 0.0.
    return member.to_number<double>();
}

}  // namespace

StoreMetadata StoreMetadata::fromJSON(const boost::json::value& json) {
    const auto* object = json.if_object();
    if (!object) throw MetadataDecodingError("store metadata is not a JSON object");

    StoreMetadata metadata;
    metadata.id = requiredString(*object, "id");
    metadata.name = requiredString(*object, "name");

    const auto& tags = requiredMember(*object, "tags");
    if (!tags.is_array()) throw MetadataDecodingError("member \"tags\" is not an array");
    // Tags go into a set, so duplicates in the file collapse and toJSON() writes them back sorted.
    for (const auto& tag : tags.get_array()) {
        if (!tag.is_string()) throw MetadataDecodingError("member \"tags\" holds a value that is not a string");
        metadata.tags.emplace(tag.get_string());
    }

    // Absent and null mean the same: the flag keeps the value a new StoreMetadata has. The owner
    // below is treated alike.
    if (const auto* flag = object->if_contains("isOfflineOnly"); flag && !flag->is_null()) {
        if (!flag->is_bool()) throw MetadataDecodingError("member \"isOfflineOnly\" is not a boolean");
        metadata.isOfflineOnly = flag->get_bool();
    }

    const double created = requiredNumber(*object, "createdAt");
    // Only a damaged file carries a time this far out; it could not be converted without overflow.
    if (!representableSecondsSince2001(created)) throw MetadataDecodingError("member \"createdAt\" is out of range");
    metadata.createdAt = fromSecondsSince2001(created);

    if (const auto* owner = object->if_contains("ownerUserId"); owner && !owner->is_null()) {
        if (!owner->is_string()) throw MetadataDecodingError("member \"ownerUserId\" is not a string");
        metadata.ownerUserId = std::string(owner->get_string());
    }
    return metadata;
}

StoreMetadata StoreMetadata::decode(std::string_view text) {
    boost::system::error_code error;
    // The error_code form keeps Boost's own exception for bad syntax from escaping, so callers can
    // catch MetadataDecodingError for bad syntax and bad members alike. Empty text is a syntax
    // error too.
    auto json = boost::json::parse(text, error);
    if (error) throw MetadataDecodingError("store metadata is not valid JSON: " + error.message());
    return fromJSON(json);
}

boost::json::object StoreMetadata::toJSON() const {
    boost::json::array tagArray;
    for (const auto& tag : tags) tagArray.emplace_back(tag);
    boost::json::object object{
        {"id", id},
        {"name", name},
        {"tags", std::move(tagArray)},
        {"isOfflineOnly", isOfflineOnly},
        {"createdAt", secondsSince2001(createdAt)},
    };
    // Without an owner the member is left out, not written as null.
    if (ownerUserId) object["ownerUserId"] = *ownerUserId;
    return object;
}

std::string StoreMetadata::encode() const { return boost::json::serialize(toJSON()); }

// Not a form to read back: 2001-01-01 is 0 in toJSON() but 978307200000 here, which fromJSON()
// would take for seconds and refuse as out of range. The owner is not included.
boost::json::object StoreMetadata::toDictionary() const {
    boost::json::array tagArray;
    for (const auto& tag : tags) tagArray.emplace_back(tag);
    return boost::json::object{
        {"id", id},
        {"name", name},
        {"tags", std::move(tagArray)},
        {"isOfflineOnly", isOfflineOnly},
        {"createdAt", millisecondsSince1970(createdAt)},
    };
}

double StoreMetadata::secondsSince2001(Timestamp time) {
    // Split before converting so the fraction keeps its precision.
    const auto sinceEpoch = time.time_since_epoch() - kEpoch2001;
    // The cast cuts towards zero, so both parts share a sign: 1.25 s before 2001 splits into -1 s
    // and -250000000 ns and gives -1.25. Dividing by 1e9 relies on the fraction being in
    // nanoseconds.
    const auto whole = duration_cast<seconds>(sinceEpoch);
    const auto fraction = sinceEpoch - whole;
    return static_cast<double>(whole.count()) + static_cast<double>(fraction.count()) / 1e9;
}

Timestamp StoreMetadata::fromSecondsSince2001(double secondsValue) {
    if (!representableSecondsSince2001(secondsValue)) {
        // Infinity and values too large give the latest Timestamp. NaN fails the comparison and
        // gives the earliest, like values too small.
        return secondsValue > 0 ? Timestamp::max() : Timestamp::min();
    }
    // For a fraction of .123 the subtraction may leave 122999.99 microseconds, which rounds to
    // 123000; cutting it would later show 122 ms. A fraction that rounds up to 1000000 carries
    // into the next second in the sum. Negative values work alike: -1.25 is -1 s and -250000
    // microseconds.
    const double whole = std::trunc(secondsValue);
    // A double near today's times carries about a tenth of a microsecond; rounding to whole
    // microseconds gives back the instant that was written instead of one a few nanoseconds
    // short, which would lose a millisecond in the page and registry forms.
    const auto micros = static_cast<std::int64_t>(std::llround((secondsValue - whole) * 1e6));
    return Timestamp(kEpoch2001 + seconds(static_cast<std::int64_t>(whole)) + microseconds(micros));
}

// An instant 1.5 ms before 1970 gives -1, not -2.
std::int64_t StoreMetadata::millisecondsSince1970(Timestamp time) {
    // duration_cast cuts the fraction towards zero, also before 1970.
    return duration_cast<milliseconds>(time.time_since_epoch()).count();
}

Timestamp StoreMetadata::fromMillisecondsSince1970(std::int64_t millisecondsValue) {
    // With nanosecond ticks this is 9223372036854. Larger values would overflow 64 bits when
    // multiplied by 1000000, so they are clamped before the conversion; the limit itself is
    // clamped too.
    constexpr auto limit = duration_cast<milliseconds>(Timestamp::duration::max()).count();
    if (millisecondsValue >= limit) return Timestamp::max();
    if (millisecondsValue <= -limit) return Timestamp::min();
    return Timestamp(milliseconds(millisecondsValue));
}

}  // namespace folivar
