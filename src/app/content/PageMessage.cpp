#include "app/content/PageMessage.h"

#include "core/bridge/BridgeParameters.h"
#include "core/json/JSONValue.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace folivar {

namespace {

using boost::json::error_code;
using boost::json::string_view;

// Levels of nesting read: the envelope, the payload, and inside it the deepest place where the
// bridge reads a value (a batch operation's "value": operations, operation, value) with one
// level more than a stored value may have, so the bridge sees and names a value that is too deep.
constexpr int kMaxLevels = JSONValue::kMaxDepth + 5;

std::optional<std::int64_t> wholeNumber(double number) {
    // The exclusive upper bound 2^63 keeps the conversion defined.
    if (std::trunc(number) != number || number < -0x1p63 || number >= 0x1p63) return std::nullopt;
    return static_cast<std::int64_t>(number);
}

// Reads the envelope's "id" and "type" itself and builds the value of "payload" (unless told
// not to); everything else of the message is passed over.
class EnvelopeReader {
public:
    enum class Form { absent, dictionary, other };

    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;

    explicit EnvelopeReader(bool buildPayload) : buildPayload_(buildPayload) {}

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return begin(Form::dictionary); }
    bool on_object_end(std::size_t size, error_code&) { return end(Form::dictionary, size); }
    bool on_array_begin(error_code&) { return begin(Form::other); }
    bool on_array_end(std::size_t size, error_code&) { return end(Form::other, size); }
    bool on_key_part(string_view part, std::size_t, error_code&) { return key(part, false); }
    bool on_key(string_view part, std::size_t, error_code&) { return key(part, true); }
    bool on_string_part(string_view part, std::size_t, error_code&) { return text(part, false); }
    bool on_string(string_view part, std::size_t, error_code&) { return text(part, true); }
    bool on_number_part(string_view, error_code&) { return true; }
    bool on_int64(std::int64_t number, string_view, error_code&) {
        if (building()) stack_.push_int64(number);
        return envelopeScalar(number);
    }
    bool on_uint64(std::uint64_t number, string_view, error_code&) {
        if (building()) stack_.push_uint64(number);
        constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return envelopeScalar(number > largest ? std::nullopt : std::optional(static_cast<std::int64_t>(number)));
    }
    bool on_double(double number, string_view, error_code&) {
        if (building()) stack_.push_double(number);
        return envelopeScalar(wholeNumber(number));
    }
    bool on_bool(bool flag, error_code&) {
        if (building()) stack_.push_bool(flag);
        return envelopeScalar(std::nullopt);
    }
    bool on_null(error_code&) {
        if (building()) stack_.push_null();
        return envelopeScalar(std::nullopt);
    }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

    bool isDictionary() const { return envelope_ == Form::dictionary; }
    const std::optional<std::int64_t>& id() const { return id_; }
    const std::optional<std::string>& type() const { return type_; }
    Form payloadForm() const { return payloadForm_; }
    // The payload member being read when the reading stopped, or the last one read.
    const std::string& payloadMember() const { return payloadMember_; }
    boost::json::object takePayload() {
        return payload_.is_object() ? std::move(payload_.get_object()) : boost::json::object{};
    }

private:
    bool atEnvelope() const { return level_ == 1; }
    bool inPayload() const { return readingPayload_; }
    bool building() const { return buildPayload_ && inPayload(); }

    // A number, boolean or null: the id when it is the envelope's "id" and a whole number.
    bool envelopeScalar(std::optional<std::int64_t> number) {
        if (!atEnvelope()) return true;
        forget();
        if (member_ == "id") id_ = number;
        return true;
    }

    bool begin(Form form) {
        if (level_ == 0) envelope_ = form;
        if (atEnvelope()) {
            forget();
            if (member_ == "payload") {
                payloadForm_ = form;
                readingPayload_ = form == Form::dictionary;
                if (buildPayload_) stack_.reset();
            }
        }
        ++level_;
        return true;
    }

    bool end(Form form, std::size_t size) {
        if (building()) {
            if (form == Form::dictionary) {
                stack_.push_object(size);
            } else {
                stack_.push_array(size);
            }
            if (level_ == 2) payload_ = stack_.release();
        }
        --level_;
        if (level_ <= 1) readingPayload_ = false;
        return true;
    }

    bool key(string_view part, bool last) {
        if (atEnvelope()) {
            keyText_.append(part.data(), part.size());
            if (last) member_ = std::exchange(keyText_, {});
            return true;
        }
        if (inPayload() && level_ == 2) {
            keyText_.append(part.data(), part.size());
            if (last) payloadMember_ = std::exchange(keyText_, {});
        }
        if (building()) {
            if (last) {
                stack_.push_key(part);
            } else {
                stack_.push_chars(part);
            }
        }
        return true;
    }

    bool text(string_view part, bool last) {
        if (atEnvelope()) {
            if (member_ != "type") {
                forget();
                return true;
            }
            typeText_.append(part.data(), part.size());
            if (last) type_ = std::exchange(typeText_, {});
            return true;
        }
        if (building()) {
            if (last) {
                stack_.push_string(part);
            } else {
                stack_.push_chars(part);
            }
        }
        return true;
    }

    // A member holding something other than its expected form counts as absent.
    void forget() {
        if (member_ == "id") id_.reset();
        if (member_ == "type") type_.reset();
        if (member_ == "payload") payloadForm_ = Form::other;
    }

    const bool buildPayload_;
    boost::json::value_stack stack_;
    int level_ = 0;
    Form envelope_ = Form::absent;
    // The envelope member being read.
    std::string member_;
    std::string keyText_;
    std::string typeText_;
    std::optional<std::int64_t> id_;
    std::optional<std::string> type_;
    Form payloadForm_ = Form::absent;
    // Whether the containers open from level 2 on are the payload and what it holds.
    bool readingPayload_ = false;
    std::string payloadMember_;
    boost::json::value payload_;
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The UTF-16 code unit of the escape "\uXXXX" at the start of `text`, if it is one.
std::optional<unsigned> escapedCodeUnit(std::span<const char> text) {
    if (text.size() < 6 || text[0] != '\\' || text[1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = 2; i < 6; ++i) {
        const int digit = hexDigit(text[i]);
        if (digit < 0) return std::nullopt;
        unit = unit * 16 + static_cast<unsigned>(digit);
    }
    return unit;
}

bool isHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Rewrites each escape of a lone surrogate in the JSON text `json` as the three bytes that its
// code would take in UTF-8, which the parser (told to pass invalid UTF-8 on) keeps as they are.
// JSON text from a script writes a lone surrogate as an escape, and the parser refuses such
// escapes, which would leave the whole message unreadable. Returns the text's new length; the
// text only shrinks.
std::size_t keepLoneSurrogates(std::span<char> json) {
    char* data = json.data();
    const std::size_t size = json.size();
    std::size_t read = 0;
    std::size_t write = 0;
    auto copy = [&](std::size_t count) {
        count = std::min(count, size - read);
        if (write != read) std::memmove(data + write, data + read, count);
        write += count;
        read += count;
    };
    while (read < size) {
        const void* backslash = std::memchr(data + read, '\\', size - read);
        copy(backslash ? static_cast<std::size_t>(static_cast<const char*>(backslash) - (data + read)) : size - read);
        if (read >= size) break;
        const auto unit = escapedCodeUnit(json.subspan(read));
        if (!unit) {
            copy(2);  // another escape ("\\", "\n", ...)
            continue;
        }
        const auto next = escapedCodeUnit(json.subspan(read + 6));
        if (isHighSurrogate(*unit) && next && isLowSurrogate(*next)) {
            copy(12);
        } else if (isHighSurrogate(*unit) || isLowSurrogate(*unit)) {
            data[write++] = static_cast<char>(0xE0 | (*unit >> 12));
            data[write++] = static_cast<char>(0x80 | ((*unit >> 6) & 0x3F));
            data[write++] = static_cast<char>(0x80 | (*unit & 0x3F));
            read += 6;
        } else {
            copy(6);
        }
    }
    return write;
}

template <std::size_t size>
std::span<char> literal(char (&text)[size]) {
    return std::span<char>(text, size - 1);
}

}  // namespace

std::optional<PageMessage> PageMessage::parse(std::span<char> json) { return parsePieces({json}); }

std::optional<PageMessage> PageMessage::parse(std::span<char> id, std::span<char> type, std::span<char> payload) {
    char open[] = R"({"id":)";
    char typeName[] = R"(,"type":)";
    char payloadName[] = R"(,"payload":)";
    char close[] = "}";
    return parsePieces({literal(open), id, literal(typeName), type, literal(payloadName), payload, literal(close)});
}

std::optional<PageMessage> PageMessage::refusedUnread(std::span<char> id, BridgeError refusal) {
    char type[] = R"("")";
    char payload[] = "{}";
    auto message = parse(id, literal(type), literal(payload));
    if (message) message->refusal = std::move(refusal);
    return message;
}

BridgeError PageMessage::tooLarge() { return BridgeError::invalidParameter("payload", "larger than 64 MiB"); }

std::optional<PageMessage> PageMessage::parsePieces(std::initializer_list<std::span<char>> pieces) {
    std::size_t total = 0;
    for (const auto piece : pieces) total += piece.size();
    const bool oversized = total > kMaxSize;

    boost::json::parse_options options;
    options.max_depth = kMaxLevels;
    options.allow_invalid_utf8 = true;
    // A message too large to read is only looked through for its envelope.
    boost::json::basic_parser<EnvelopeReader> parser(options, !oversized);
    error_code error;
    std::size_t left = pieces.size();
    for (const auto piece : pieces) {
        const std::size_t size = keepLoneSurrogates(piece);
        const std::size_t read = parser.write_some(--left > 0, piece.data(), size, error);
        if (error) break;
        if (read != size) return std::nullopt;
    }
    const bool tooDeep = error == boost::json::error::too_deep;
    if (error && !tooDeep) return std::nullopt;

    auto& reader = parser.handler();
    if (!reader.isDictionary() || !reader.id() || !reader.type() ||
        reader.payloadForm() != EnvelopeReader::Form::dictionary) {
        return std::nullopt;
    }
    PageMessage message{*reader.id(), *reader.type(), {}, std::nullopt};
    if (oversized) {
        message.refusal = tooLarge();
    } else if (!BridgeParameters::isValidUTF8(message.type)) {
        message.refusal = BridgeParameters::invalidText("type");
    } else if (tooDeep) {
        const auto& member = reader.payloadMember();
        message.refusal = BridgeParameters::nestedTooDeep(member.empty() ? "payload" : member);
    } else {
        message.payload = reader.takePayload();
    }
    return message;
}

}  // namespace folivar
