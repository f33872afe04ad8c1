#include "app/content/PageMessage.h"

#include "core/json/JSONValue.h"

#include <boost/json/parse.hpp>

#include <cmath>
#include <limits>

namespace folivar {

namespace {

std::optional<std::int64_t> wholeNumber(const boost::json::value& value) {
    if (value.is_int64()) return value.get_int64();
    if (value.is_uint64()) {
        if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value.get_uint64());
    }
    if (value.is_double()) {
        double number = value.get_double();
        // The exclusive upper bound 2^63 keeps the conversion defined.
        if (std::trunc(number) != number || number < -0x1p63 || number >= 0x1p63) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

}  // namespace

std::optional<PageMessage> PageMessage::parse(std::string_view json) {
    boost::json::parse_options options;
    options.max_depth = JSONValue::kMaxDepth;
    boost::system::error_code error;
    boost::json::value body = boost::json::parse(json, error, {}, options);
    if (error || !body.is_object()) return std::nullopt;
    auto& object = body.get_object();

    const boost::json::value* id = object.if_contains("id");
    std::optional<std::int64_t> number = id ? wholeNumber(*id) : std::nullopt;
    if (!number) return std::nullopt;
    const boost::json::value* type = object.if_contains("type");
    if (!type || !type->is_string()) return std::nullopt;
    boost::json::value* payload = object.if_contains("payload");
    if (!payload || !payload->is_object()) return std::nullopt;

    return PageMessage{*number, std::string(type->get_string()), std::move(payload->get_object())};
}

}  // namespace folivar
