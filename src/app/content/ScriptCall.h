#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folivar {

// The lines of script through which the host talks to a page: a request's reply
// ("window.folivar._respond(...)") and a push ("window.folivar._onPush(...)").
class ScriptCall {
public:
    // "window.folivar._respond(<id>, <error>, <result>);". The error is a single-quoted literal
    // from which the page gets back exactly `error`; the result is its JSON text, or null when
    // there is none or it cannot be written as JSON.
    static std::string respond(std::int64_t id, const std::optional<std::string>& error,
                               const std::optional<boost::json::value>& result);

    // "window.folivar._onPush(<message as JSON>);", or nothing when the message cannot be
    // written as JSON.
    static std::optional<std::string> push(const boost::json::object& message);

    // `text` as a single-quoted script string literal.
    static std::string singleQuotedLiteral(std::string_view text);

    // The JSON text of any value, a bare text, number, boolean or null included; nothing when
    // a number is not finite or a text (member names included) is not UTF-8.
    static std::optional<std::string> jsonText(const boost::json::value& value);
};

}  // namespace folivar
