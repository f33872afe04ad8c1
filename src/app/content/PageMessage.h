#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folivar {

// One request a page posted to the "folivar" message handler: {id, type, payload}.
struct PageMessage {
    std::int64_t id = 0;
    std::string type;
    boost::json::object payload;

    // The message in `json` (the body as the page posted it, in JSON form), or nothing when the
    // body is not a dictionary, "id" is not a whole number, "type" is not text or "payload" is
    // not a dictionary. Such messages are dropped without a reply.
    static std::optional<PageMessage> parse(std::string_view json);
};

}  // namespace folivar
