#pragma once

#include "core/bridge/BridgeError.h"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

namespace folivar {

// One request a page posted to the "folivar" message handler: {id, type, payload}.
struct PageMessage {
    // The largest message read, as JSON text; a larger one is answered with an error unread.
    static constexpr std::size_t kMaxSize = std::size_t{64} << 20;

    std::int64_t id = 0;
    std::string type;
    boost::json::object payload;
    // Set when the message cannot be carried out (too large, nested too deeply to read at all,
    // or a type that is not text because it holds a lone surrogate): the page gets this error as
    // the reply, and the payload is empty.
    std::optional<BridgeError> refusal;

    // The message in `json` (the body as the page posted it, in JSON form), or nothing when the
    // body is not a dictionary, "id" is not a whole number, "type" is not text or "payload" is
    // not a dictionary. Such messages are dropped without a reply.
    //
    // Everything a message holds reaches the bridge as it was sent, so the bridge's own rules
    // judge it: text holding a lone surrogate (which JSON text writes as an escape) keeps it,
    // as the three bytes its code would take in UTF-8 (so it is not valid UTF-8 text), and a
    // payload keeps one level of nesting more than a stored value may have at any place where
    // the bridge reads values. Only what cannot be read at all is refused here, with the
    // bridge's text for each: a message larger than kMaxSize, one nested deeper than that, and
    // one whose type holds a lone surrogate, which names no operation.
    //
    // `json` is rewritten in place while it is read.
    static std::optional<PageMessage> parse(std::span<char> json);
    // parse() of the message {"id":<id>,"type":<type>,"payload":<payload>}, each part JSON text,
    // without putting the text together first (a payload can be most of a large message).
    static std::optional<PageMessage> parse(std::span<char> id, std::span<char> type, std::span<char> payload);
    // The message with id `id` (JSON text) refused with `refusal` before its type and payload
    // are read; nothing when the id is not a whole number.
    static std::optional<PageMessage> refusedUnread(std::span<char> id, BridgeError refusal);
    // The refusal of a message larger than kMaxSize.
    static BridgeError tooLarge();

private:
    // parse() of the text the pieces make one after the other.
    static std::optional<PageMessage> parsePieces(std::initializer_list<std::span<char>> pieces);
};

}  // namespace folivar
