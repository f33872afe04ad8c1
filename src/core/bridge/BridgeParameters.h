#pragma once

#include "core/bridge/BridgeMessage.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace folivar {

// Reads the parameters of one page request (or of one batch operation) from its untyped
// payload. A parameter counts only when its value has the expected form; an absent key and a
// key of another form are alike, and a required parameter that does not count throws
// BridgeError::missingParameter naming the key. A payload that is not a dictionary holds no
// parameter at all.
//
// Text is text only when it is valid UTF-8 (a page's lone surrogate arrives as bytes that are
// not), and a "value" counts only when every text inside it (member names included) is: anything
// else could not be stored faithfully. A parameter that has its form but holds such text, a
// "value" holding it anywhere, and a "value" nested deeper than JSONValue::kMaxDepth are there
// but cannot be used: each is refused with BridgeError::invalidParameter naming the parameter
// and saying why, before any store changes. The query alone stays lenient (never an error).
//
// Holds a pointer into the payload: the payload must outlive the reader.
class BridgeParameters {
public:
    explicit BridgeParameters(const boost::json::value& payload);
    explicit BridgeParameters(const boost::json::object& payload) : payload_(&payload) {}

    // Required parameters.
    std::string text(std::string_view key) const;
    std::vector<std::string> textList(std::string_view key) const;
    // A list whose every element is an object. Whether each object's member names are text is
    // left to the caller, so that one unreadable element of a batch fails only itself.
    const boost::json::array& objectList(std::string_view key) const;
    // Any form, null included; converted with JSONValue::from.
    JSONValue value(std::string_view key) const;

    // Optional parameters: nothing when the key is absent or of another form; refused when it
    // holds text that is not valid UTF-8, as a required one is.
    std::optional<std::string> optionalText(std::string_view key) const;
    std::optional<std::vector<std::string>> optionalTextList(std::string_view key) const;
    std::optional<JSONValue> optionalValue(std::string_view key) const;

    // "query" read leniently: not a dictionary stands for an empty one; "prefix" counts only as
    // text and "filter" only as a dictionary. Never fails.
    ScanQuery query() const;

    // The error value() throws for `key` when it is nested deeper than JSONValue::kMaxDepth.
    static BridgeError nestedTooDeep(std::string_view key);
    // The error for `key` when it holds text that is not valid UTF-8.
    static BridgeError invalidText(std::string_view key);

    static bool isValidUTF8(std::string_view text);
    // A dictionary with text keys: every member name is valid UTF-8.
    static bool isDictionary(const boost::json::object& object);

private:
    const boost::json::value* member(std::string_view key) const;
    // optionalText() that takes text that is not valid UTF-8 for absent.
    std::optional<std::string> lenientText(std::string_view key) const;

    const boost::json::object* payload_;
};

}  // namespace folivar
