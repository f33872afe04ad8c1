/*
 * Converts between JSONValue and boost::json::value by two recursive walks that build a new tree.
 * The walk from the host carries its depth and cuts off at the limit, and it sends doubles and
 * object members through the helpers the text decoder uses, so both sources give the same values.
 * The walk back visits the stored alternative and needs no such adjustments.
 */
#include "core/json/JSONHostConversion.h"

#include "core/json/JSONNumbers.h"
#include "core/json/JSONObjectBuilding.h"

#include <string>
#include <string_view>
#include <utility>

namespace folivar::jsonHostConversion {
namespace {

using jsonNumbers::fromDouble;
using jsonObjectBuilding::makeObject;

// Declared ahead because it and the two container functions call one another.
JSONValue fromHostAtDepth(const boost::json::value& value, int depth);

// `depth` is already that of the elements; the caller has added one.
JSONValue fromHostArray(const boost::json::array& array, int depth) {
    JSONArray out;
    out.reserve(array.size());
    for (const auto& element : array) out.push_back(fromHostAtDepth(element, depth));
    return JSONValue(std::move(out));
}

JSONValue fromHostObject(const boost::json::object& object, int depth) {
    JSONObject::sequence_type members;
    members.reserve(object.size());
    for (const auto& member : object) members.emplace_back(std::string(member.key()), fromHostAtDepth(member.value(), depth));
    // Host objects need not be in name order, which makeObject establishes.
    return makeObject(std::move(members));
}

JSONValue fromHostAtDepth(const boost::json::value& value, int depth) {
    switch (value.kind()) {
        case boost::json::kind::null: return JSONValue();
        case boost::json::kind::bool_: return JSONValue(value.get_bool());
        case boost::json::kind::int64: return JSONValue(value.get_int64());
        case boost::json::kind::uint64: return JSONValue(value.get_uint64());
        // An integral double becomes an int, so a host 3.0 comes back from toHost as the int64 3.
        case boost::json::kind::double_: return fromDouble(value.get_double());
        case boost::json::kind::string: return JSONValue(std::string_view(value.get_string()));
        case boost::json::kind::array:
            // Only containers are cut off; scalars at the limit are kept. With a limit of 2, [[1]]
            // would survive whole and [[[1]]] would become [[null]].
            if (depth >= JSONValue::kMaxDepth) return JSONValue();
            return fromHostArray(value.get_array(), depth + 1);
        case boost::json::kind::object:
            if (depth >= JSONValue::kMaxDepth) return JSONValue();
            return fromHostObject(value.get_object(), depth + 1);
    }
    // Reached only for a kind outside the enumeration; null keeps the conversion total.
    return JSONValue();
}

}  // namespace

JSONValue fromHost(const boost::json::value& value) { return fromHostAtDepth(value, 0); }

// std::visit needs an overload for each stored alternative. None yields a uint64, so a host uint64
// returns as another number type.
boost::json::value toHost(const JSONValue& value) {
    struct Visitor {
        boost::json::value operator()(bool v) const { return v; }
        boost::json::value operator()(std::int64_t v) const { return v; }
        boost::json::value operator()(double v) const { return v; }
        boost::json::value operator()(const std::string& v) const { return boost::json::string(v); }
        boost::json::value operator()(const JSONArray& v) const {
            boost::json::array out;
            out.reserve(v.size());
            for (const auto& element : v) out.push_back(toHost(element));
            return out;
        }
        boost::json::value operator()(const JSONObject& v) const {
            boost::json::object out;
            out.reserve(v.size());
            // emplace skips a name already present, but names in a JSONObject are unique, so no
            // member is lost.
            for (const auto& [key, member] : v) out.emplace(key, toHost(member));
            return out;
        }
        boost::json::value operator()(std::nullptr_t) const { return nullptr; }
    };
    return std::visit(Visitor{}, value.storage());
}

}  // namespace folivar::jsonHostConversion
