/*
 * Converts a view record to its stored form and its page form, and rebuilds it from the stored
 * one. The members are listed by hand in each direction, so a new field has to be added to both
 * writers and to from. Creation times go out as whole milliseconds, so a record read back has lost
 * any finer part of its time.
 */
#include "core/views/ViewConfiguration.h"

#include <chrono>
#include <cmath>
#include <variant>

namespace folivar {

namespace {

using namespace std::chrono;

// Null covers both a missing member and one that is not text. The pointer refers into the object
// and must not be used after that is gone.
const std::string* textMember(const JSONObject& object, std::string_view key) {
    const auto member = object.find(key);
    return member == object.end() ? nullptr : member->second.stringValue();
}

// A stored creation time: integer or fractional milliseconds since 1970, held to the clock's
// range. Anything else (and a NaN) reads as now.
Timestamp readCreatedAt(const JSONObject& object) {
    const auto member = object.find("createdAt");
    if (member == object.end()) return system_clock::now();
    const auto& storage = member->second.storage();
    if (const auto* milliseconds = std::get_if<std::int64_t>(&storage)) {
        return StoreMetadata::fromMillisecondsSince1970(*milliseconds);
    }
    if (const auto* milliseconds = std::get_if<double>(&storage); milliseconds && !std::isnan(*milliseconds)) {
        // A margin below the clock's limit so that rounding in the conversion cannot overflow.
        const auto limit = 0.99 * duration_cast<duration<double, std::milli>>(Timestamp::duration::max()).count();
        // Infinities end in these two branches as well, since the test above filters out only NaN.
        if (*milliseconds >= limit) return Timestamp::max();
        if (*milliseconds <= -limit) return Timestamp::min();
        // The cast truncates toward zero to the clock's tick: 1500.75 becomes 1500750000 on a
        // nanosecond clock.
        return Timestamp(duration_cast<Timestamp::duration>(duration<double, std::milli>(*milliseconds)));
    }
    return system_clock::now();
}

}  // namespace

JSONValue ViewConfiguration::toJSONValue() const {
    JSONObject object{
        {"id", id},
        {"appId", appId},
        {"name", name},
        {"stores", stores},
        {"config", config},
        {"createdAt", StoreMetadata::millisecondsSince1970(createdAt)},
    };
    if (writeStoreId) object.emplace("writeStoreId", *writeStoreId);
    return object;
}

boost::json::object ViewConfiguration::toDictionary() const {
    boost::json::object pageConfig;
    for (const auto& [key, value] : config) pageConfig.emplace(key, value.asAny());
    boost::json::object dictionary{
        {"id", id},
        {"appId", appId},
        {"name", name},
        {"stores", stores},
        {"createdAt", StoreMetadata::millisecondsSince1970(createdAt)},
    };
    dictionary.emplace("config", std::move(pageConfig));
    dictionary.emplace("writeStoreId", writeStoreId ? boost::json::value(*writeStoreId) : boost::json::value(nullptr));
    return dictionary;
}

std::optional<ViewConfiguration> ViewConfiguration::from(const JSONValue& value) {
    const auto* object = value.objectValue();
    if (!object) return std::nullopt;
    const auto* id = textMember(*object, "id");
    const auto* appId = textMember(*object, "appId");
    const auto* name = textMember(*object, "name");
    const auto* stores = textMember(*object, "stores");
    if (!id || !appId || !name || !stores) return std::nullopt;

    // Filled by position, so the four texts must keep the order of the struct's fields; a swap
    // would still compile. The write store and config start out empty and are replaced below just
    // when usable.
    ViewConfiguration view{*id, *appId, *name, *stores, std::nullopt, {}, readCreatedAt(*object)};
    if (const auto* writeStoreId = textMember(*object, "writeStoreId")) view.writeStoreId = *writeStoreId;
    const auto config = object->find("config");
    if (config != object->end() && config->second.objectValue()) view.config = *config->second.objectValue();
    return view;
}

}  // namespace folivar
