#pragma once

#include "platform/Error.h"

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

// Failure to read a JSON value or one of the records below from JSON.
class JSONDecodingError : public Error {
public:
    enum class Kind { dataCorrupted, keyNotFound, typeMismatch };

    // `member` names the member at fault ("op"), empty for the value as a whole.
    JSONDecodingError(Kind kind, std::string member, std::string description, std::string detail = {});

    static JSONDecodingError invalidValue();
    static JSONDecodingError malformedText(std::string detail);

    Kind kind() const { return kind_; }
    const std::string& member() const { return member_; }

    std::string message() const override { return description_; }
    std::string diagnostic() const override;

private:
    Kind kind_;
    std::string member_;
    std::string description_;
    std::string detail_;
};

// Failure to write a JSON value as text.
class JSONEncodingError : public Error {
public:
    explicit JSONEncodingError(std::string description) : description_(std::move(description)) {}
    std::string message() const override { return description_; }
    std::string diagnostic() const override { return "JSONEncodingError(" + description_ + ")"; }

private:
    std::string description_;
};

// The error the bridge reports to pages, also thrown by the store and the index database.
// message() is the fixed English text a page finally sees.
class BridgeError : public Error {
public:
    enum class Kind {
        unknownMessageType,
        missingParameter,
        invalidParameter,
        storeNotFound,
        documentNotFound,
        operationFailed,
        storeAccessDenied,
    };

    static BridgeError unknownMessageType(std::string type);
    static BridgeError missingParameter(std::string name);
    static BridgeError invalidParameter(std::string name, std::string reason);
    static BridgeError storeNotFound(std::string storeId);
    static BridgeError documentNotFound(std::string key);
    static BridgeError operationFailed(std::string detail);
    static BridgeError storeAccessDenied(std::string storeId);

    Kind kind() const { return kind_; }
    // The case's text (type, name, store id, key or detail).
    const std::string& payload() const { return payload_; }
    // The reason of invalidParameter; empty for the other cases.
    const std::string& reason() const { return reason_; }

    std::string message() const override;
    std::string diagnostic() const override;

private:
    BridgeError(Kind kind, std::string payload, std::string reason = {})
        : kind_(kind), payload_(std::move(payload)), reason_(std::move(reason)) {}

    Kind kind_;
    std::string payload_;
    std::string reason_;
};

// The key prefix and field filter of a scan or subscription. Not validated. In the filter,
// "type" is matched against the index's type column and every other entry by equality with
// the same-named member of the stored object.
struct ScanQuery {
    std::optional<std::string> prefix;
    std::optional<JSONObject> filter;

    // {"prefix": ..., "filter": {...}}, absent fields omitted.
    JSONValue toJSON() const;
    // Absent or null members give absent fields; throws JSONDecodingError otherwise.
    static ScanQuery fromJSON(const JSONValue& json);

    friend bool operator==(const ScanQuery&, const ScanQuery&) = default;
};

// One step of a batch: set(storeId, key, value) or delete(storeId, key).
struct BatchOperation {
    enum class Kind { set, delete_ };

    Kind kind = Kind::set;
    std::string storeId;
    std::string key;
    JSONValue value;  // set only; null for delete

    static BatchOperation set(std::string storeId, std::string key, JSONValue value);
    static BatchOperation delete_(std::string storeId, std::string key);

    // {"op": "set" | "delete", "storeId", "key", and "value" for set only}.
    JSONValue toJSON() const;
    // Reads "op", "storeId" and "key" as strings, then "value" when op is "set"; any other
    // op fails with "Unknown operation: " followed by the op. Throws JSONDecodingError.
    static BatchOperation fromJSON(const JSONValue& json);

    friend bool operator==(const BatchOperation&, const BatchOperation&) = default;
};

// The outcome of one batch step.
struct BatchResult {
    bool ok = true;
    std::optional<std::string> error;

    static BatchResult success() { return {true, std::nullopt}; }
    static BatchResult failure(std::string message) { return {false, std::move(message)}; }

    // {"ok": bool, "error": string}, "error" omitted when absent.
    JSONValue toJSON() const;
    static BatchResult fromJSON(const JSONValue& json);

    friend bool operator==(const BatchResult&, const BatchResult&) = default;
};

}  // namespace folivar
