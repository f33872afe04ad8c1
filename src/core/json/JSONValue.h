#pragma once

#include "core/json/JSONDecodingError.h"
#include "core/json/JSONEncodingError.h"

#include <boost/container/flat_map.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace folivar {

class JSONValue;
using JSONArray = std::vector<JSONValue>;
// Member order has no meaning. Members are kept sorted by name in one block of memory, so
// building, reading and destroying an object is cheap; like a vector, inserting or erasing
// a member moves the others, so references into an object do not survive changes to it.
// std::less<> allows lookups by string_view without a copy.
using JSONObject = boost::container::flat_map<std::string, JSONValue, std::less<>>;

// The one representation of a JSON value in the core: stored documents, index rows, bridge
// arguments and results, view configurations. A plain value (copies are deep, nothing is
// shared) with exactly seven cases, in this order. Any tree of them is valid; building one
// never validates. Not synchronised: a value belongs to whoever holds it.
//
// Nesting is bounded by kMaxDepth (arrays and objects inside each other). decode() rejects
// deeper text, from() turns deeper parts into null and encode() refuses deeper values, so
// nothing that reaches us from outside can make the recursive operations overflow the
// stack. Code that builds values from other sources (CRDT documents) must keep to it too.
class JSONValue {
public:
    enum class Kind { bool_, int_, double_, string, array, object, null };
    using Storage = std::variant<bool, std::int64_t, double, std::string, JSONArray, JSONObject, std::nullptr_t>;

    static constexpr int kMaxDepth = 512;

    JSONValue() : storage_(nullptr) {}
    JSONValue(std::nullptr_t) : storage_(nullptr) {}
    JSONValue(bool value) : storage_(value) {}
    // Any integer type; an unsigned value above the signed 64-bit range becomes a double,
    // as it would from JSON text.
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    JSONValue(T value) : storage_(fromInteger(value)) {}
    JSONValue(double value) : storage_(value) {}
    JSONValue(std::string value) : storage_(std::move(value)) {}
    JSONValue(std::string_view value) : storage_(std::string(value)) {}
    JSONValue(const char* value) : storage_(std::string(value)) {}
    // Any other pointer would silently become a bool.
    JSONValue(const void*) = delete;
    JSONValue(JSONArray value) : storage_(std::move(value)) {}
    JSONValue(JSONObject value) : storage_(std::move(value)) {}

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    bool isNull() const { return kind() == Kind::null; }

    // Typed accessors: each answers only for its own case, with no conversion between
    // kinds (intValue of the double 4.0 is absent). There is deliberately no accessor for
    // doubles; code that must handle every case (converters) visits storage().
    std::optional<bool> boolValue() const;
    std::optional<std::int64_t> intValue() const;
    const std::string* stringValue() const { return std::get_if<std::string>(&storage_); }
    std::string* stringValue() { return std::get_if<std::string>(&storage_); }
    const JSONArray* arrayValue() const { return std::get_if<JSONArray>(&storage_); }
    JSONArray* arrayValue() { return std::get_if<JSONArray>(&storage_); }
    const JSONObject* objectValue() const { return std::get_if<JSONObject>(&storage_); }
    JSONObject* objectValue() { return std::get_if<JSONObject>(&storage_); }

    // The member under `key` of an object; null pointer when absent or not an object.
    const JSONValue* operator[](std::string_view key) const;

    const Storage& storage() const { return storage_; }

    // From the untyped host value; total. The first kind that fits decides: null, bool,
    // an integral number within the signed 64-bit range as int, any other number as double,
    // string, array, object. Only JSON true/false become bool; 0 and 1 stay ints.
    static JSONValue from(const boost::json::value& value);
    // To the untyped host value; total.
    boost::json::value asAny() const;

    // Decodes one JSON value by the same rule as from(). Throws JSONDecodingError:
    // "The given data was not valid JSON." for malformed or too deeply nested text, and
    // "Invalid JSON value" for well-formed text whose value has none of the seven kinds
    // (a number too large for a double, such as 1e400).
    static JSONValue decode(std::string_view json);
    // Compact JSON text (no whitespace). Doubles use the shortest text that reads back to
    // the same number, so an integral double such as 4.0 is written "4". Throws
    // JSONEncodingError for a NaN or infinite double and for nesting deeper than kMaxDepth.
    // Bytes of a string that are not valid UTF-8 are written as U+FFFD.
    std::string encode() const;
    // Throws what encode() would throw, without writing the text.
    void checkEncodable() const;

    // Structural equality: same case and equal payloads. int 1, double 1.0 and bool true
    // all differ; doubles compare as IEEE numbers (0.0 == -0.0, NaN equals nothing);
    // strings and member names compare as Unicode text, canonically equivalent forms
    // being equal.
    friend bool operator==(const JSONValue& a, const JSONValue& b);

private:
    template <class T>
    static Storage fromInteger(T value) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
            if (value > static_cast<std::uint64_t>(INT64_MAX)) return static_cast<double>(value);
        }
        return static_cast<std::int64_t>(value);
    }

    Storage storage_;
};

}  // namespace folivar
