/*
 * Reads, compares and converts JSONValue trees. Host conversion, decoding, encoding and the
 * encodability check are each passed to a helper, while the accessors and equality work straight
 * on the storage_ variant. Equality recurses through arrays here and hands strings and objects to
 * jsonTextEquality.
 */
#include "core/json/JSONValue.h"

#include "core/json/JSONDecoder.h"
#include "core/json/JSONHostConversion.h"
#include "core/json/JSONTextEquality.h"
#include "core/json/JSONTextWriter.h"

#include <algorithm>

namespace folivar {

// A stored false comes back as a present optional holding false, so callers must test presence and
// value separately.
std::optional<bool> JSONValue::boolValue() const {
    if (const bool* value = std::get_if<bool>(&storage_)) return *value;
    return std::nullopt;
}

std::optional<std::int64_t> JSONValue::intValue() const {
    if (const std::int64_t* value = std::get_if<std::int64_t>(&storage_)) return *value;
    return std::nullopt;
}

const JSONValue* JSONValue::operator[](std::string_view key) const {
    const JSONObject* object = objectValue();
    if (!object) return nullptr;
    auto found = object->find(key);
    // The pointer leads into this value's own member storage, so it holds only until the object is
    // changed or destroyed.
    return found == object->end() ? nullptr : &found->second;
}

JSONValue JSONValue::from(const boost::json::value& value) { return jsonHostConversion::fromHost(value); }

boost::json::value JSONValue::asAny() const { return jsonHostConversion::toHost(*this); }

JSONValue JSONValue::decode(std::string_view json) { return jsonDecoder::decode(json); }

std::string JSONValue::encode() const {
    std::string out;
    JSONTextWriter(out).value(*this);
    return out;
}

void JSONValue::checkEncodable() const { JSONTextWriter::checkEncodable(*this); }

bool operator==(const JSONValue& a, const JSONValue& b) {
    // Matching indexes mean each std::get on b below names the alternative b holds, so none throws
    // bad_variant_access.
    if (a.storage_.index() != b.storage_.index()) return false;
    switch (a.kind()) {
        case JSONValue::Kind::bool_: return std::get<bool>(a.storage_) == std::get<bool>(b.storage_);
        case JSONValue::Kind::int_: return std::get<std::int64_t>(a.storage_) == std::get<std::int64_t>(b.storage_);
        case JSONValue::Kind::double_: return std::get<double>(a.storage_) == std::get<double>(b.storage_);
        case JSONValue::Kind::string:
            return jsonTextEquality::equalText(std::get<std::string>(a.storage_), std::get<std::string>(b.storage_));
        case JSONValue::Kind::array: {
            const auto& x = std::get<JSONArray>(a.storage_);
            const auto& y = std::get<JSONArray>(b.storage_);
            // Sizes are compared first because this std::equal reads as many elements from y as x
            // has: [1,2] against [1] would run past the end of y.
            return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
        }
        case JSONValue::Kind::object:
            return jsonTextEquality::equalObjects(std::get<JSONObject>(a.storage_), std::get<JSONObject>(b.storage_));
        case JSONValue::Kind::null: return true;
    }
    return false;
}

}  // namespace folivar
