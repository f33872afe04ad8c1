/*
 * Converts JSON values between three forms (JSON text, the host's boost::json values and
 * JSONValue) and maps the bridge's errors and records onto them. Decoding lets the boost parser
 * drive a handler that builds values on a stack, while encoding walks a value recursively and
 * appends to one string. Both intake paths, text and host, pass doubles through the same number
 * rule and build objects through the same sort-and-deduplicate step, so equality and lookup can
 * rely on sorted, unique member names. The record types at the end read and write themselves
 * through JSONValue and report bad input by throwing JSONDecodingError.
 */
#include "core/bridge/BridgeMessage.h"

#include <boost/json/basic_parser_impl.hpp>

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace folivar {
namespace {

// ---- Numbers --------------------------------------------------------------------------

// 2^63 as a double: integral doubles in [-2^63, 2^63) fit in an int64.
constexpr double kTwoTo63 = 9223372036854775808.0;

// Turns 2.0 into int 2 and leaves 2.5 a double. The range test has to come before the cast,
// because casting a double outside the int64 range is undefined behaviour. The upper bound is
// exclusive since 2^63 itself does not fit. NaN and the infinities fail the comparisons and stay
// doubles.
JSONValue fromDouble(double value) {
    if (value >= -kTwoTo63 && value < kTwoTo63 && std::trunc(value) == value) {
        return JSONValue(static_cast<std::int64_t>(value));
    }
    return JSONValue(value);
}

// Whether JSON number text stands for exactly -2^63, however it is spelt ("-9223372036854775808",
// "-9.223372036854775808e18"). Numbers just below the int64 range round to that same double, so
// only the text tells them apart.
bool denotesMinimumInteger(std::string_view text) {
    // The text is reduced to its significant digits and a power of ten, so that different
    // spellings of one number end up the same.
    if (text.empty() || text.front() != '-') return false;
    std::size_t at = 1;
    std::string digits;
    std::int64_t exponent = 0;
    // The bounds test comes first, so the scans below can run up to the end of the text.
    auto isDigit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    for (; isDigit(at); ++at) digits += text[at];
    if (at < text.size() && text[at] == '.') {
        // Fraction digits join the integer digits, and the exponent drops by one for each.
        // "-9.223372036854775808e18" gives the digits 9223372036854775808 with exponent -18, which
        // the written 18 brings back to 0.
        for (++at; isDigit(at); ++at) {
            digits += text[at];
            --exponent;
        }
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        const bool negative = at < text.size() && text[at] == '-';
        // The sign is skipped by hand because from_chars does not accept a leading plus; a minus
        // is applied afterwards.
        if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
        std::int64_t written = 0;
        const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), written);
        // An exponent too large for an int64 ends up here as well, and the answer is no.
        if (error != std::errc() || end != text.data() + text.size()) return false;
        exponent += negative ? -written : written;
    } else if (at != text.size()) {
        return false;
    }
    // For text made up of zeros alone the search returns npos, which min cuts down to the length,
    // so the digits become empty.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    // Trailing zeros move into the exponent: "-9223372036854775808.0" has one extra zero and
    // exponent -1, and dropping the zero brings the exponent to 0.
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    return digits == "9223372036854775808" && exponent == 0;
}

// ---- Unicode text equality ------------------------------------------------------------

bool isAscii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// NFC form of `text`; nothing when it is not valid UTF-8.
std::optional<std::string> canonicalForm(std::string_view text) {
    // utf8proc allocates the result and leaves it to the caller to free. The length is passed
    // explicitly, so the text needs no terminator and may contain zero bytes.
    utf8proc_uint8_t* mapped = nullptr;
    utf8proc_ssize_t length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                           static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                                           static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (length < 0) return std::nullopt;
    // The buffer gets its owner before the string is built, so it is freed even if that allocation
    // throws.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
    return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

// Texts are equal when they are canonically equivalent. Most texts are byte-equal or
// plainly different ASCII, so normalisation only runs when non-ASCII text differs.
bool equalText(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Normalisation leaves ASCII unchanged, so two different ASCII texts cannot be equivalent. One
    // ASCII side is not enough to decide: the Kelvin sign U+212A normalises to a plain "K".
    if (isAscii(a) && isAscii(b)) return false;
    auto canonicalA = canonicalForm(a);
    auto canonicalB = canonicalForm(b);
    // Text that is not valid UTF-8 has no canonical form, so it equals only a byte-identical text,
    // which the first line has already accepted.
    return canonicalA && canonicalB && *canonicalA == *canonicalB;
}

// Compares objects whose names differ in bytes but may be canonically equivalent, such as "é" as
// one code point or as "e" plus a combining accent. The two spellings sort to different places in
// the maps, so both sides are sorted again by canonical name before being compared pairwise. Both
// objects must have the same size, because one index runs over both lists.
bool equalObjectsByCanonicalKeys(const JSONObject& a, const JSONObject& b) {
    using Entry = std::pair<std::string, const JSONValue*>;
    auto canonicalEntries = [](const JSONObject& object) {
        std::vector<Entry> entries;
        entries.reserve(object.size());
        for (const auto& [key, value] : object) {
            // A name that is not valid UTF-8 takes part with its raw bytes. The entry points at
            // the value inside the object instead of copying it.
            entries.emplace_back(canonicalForm(key).value_or(key), &value);
        }
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& x, const Entry& y) { return x.first < y.first; });
        return entries;
    };
    auto entriesA = canonicalEntries(a);
    auto entriesB = canonicalEntries(b);
    for (std::size_t i = 0; i < entriesA.size(); ++i) {
        if (entriesA[i].first != entriesB[i].first || !(*entriesA[i].second == *entriesB[i].second)) return false;
    }
    return true;
}

// Walks both sorted maps in step, which settles the usual case without normalising or allocating.
// The first pair of names that differs in bytes hands the whole comparison over to the slower
// canonical one, starting from the beginning.
bool equalObjects(const JSONObject& a, const JSONObject& b) {
    // Equal sizes keep the second iterator in range and meet the precondition of the canonical
    // comparison.
    if (a.size() != b.size()) return false;
    auto itB = b.begin();
    for (auto itA = a.begin(); itA != a.end(); ++itA, ++itB) {
        if (itA->first != itB->first) return equalObjectsByCanonicalKeys(a, b);
        if (!(itA->second == itB->second)) return false;
    }
    return true;
}

// Members sorted by name with duplicates removed, the last of equal names winning (as a
// repeated member in JSON text replaces the earlier one). Text we wrote ourselves is
// already sorted, which the first check finds in one pass.
JSONObject::sequence_type sortedUnique(JSONObject::sequence_type members) {
    // Names are compared by their bytes here, so two canonically equivalent spellings of a name
    // remain two members.
    auto byName = [](const auto& a, const auto& b) { return a.first < b.first; };
    // The test is "not less" rather than "greater", so it stops at equal neighbours as well as at
    // misplaced ones.
    if (std::adjacent_find(members.begin(), members.end(), [](const auto& a, const auto& b) {
            return !(a.first < b.first);
        }) == members.end()) {
        return members;
    }
    // The sort must be stable: equal names then keep their input order, and the last of a group is
    // the one that came last in the input.
    std::stable_sort(members.begin(), members.end(), byName);
    // Compacts in place. With a=1, b=2, a=3 the sorted order is a=1, a=3, b=2; the first a is
    // skipped, a=3 moves to the front and b=2 follows it.
    auto out = members.begin();
    for (auto it = members.begin(); it != members.end(); ++it) {
        auto next = it + 1;
        if (next != members.end() && next->first == it->first) continue;  // a later one wins
        // The guard avoids moving an element onto itself, which could empty it.
        if (out != it) *out = std::move(*it);
        ++out;
    }
    members.erase(out, members.end());
    return members;
}

// The map takes over the vector without sorting or checking it, as the ordered_unique_range tag
// promises that this is already done. A sequence that breaks the promise would make binary
// searches miss members.
JSONObject makeObject(JSONObject::sequence_type members) {
    JSONObject object;
    object.adopt_sequence(boost::container::ordered_unique_range, sortedUnique(std::move(members)));
    return object;
}

// ---- Host value conversion ------------------------------------------------------------

JSONValue fromHost(const boost::json::value& value, int depth);

// The depth passed in already counts this array, so the elements receive it unchanged; fromHost
// adds one whenever it enters a container.
JSONValue fromHostArray(const boost::json::array& array, int depth) {
    JSONArray out;
    out.reserve(array.size());
    for (const auto& element : array) out.push_back(fromHost(element, depth));
    return JSONValue(std::move(out));
}

// Collects the members in a plain vector first and sorts once at the end, which is cheaper than
// inserting into a sorted map one by one.
JSONValue fromHostObject(const boost::json::object& object, int depth) {
    JSONObject::sequence_type members;
    members.reserve(object.size());
    for (const auto& member : object) members.emplace_back(std::string(member.key()), fromHost(member.value(), depth));
    return makeObject(std::move(members));
}

// `depth` is the number of containers around the value. A container that would exceed kMaxDepth
// becomes null instead of raising an error: with a limit of 2, [[[1]]] would become [[null]]. This
// bounds the recursion and keeps the result within the depth that the writer accepts.
JSONValue fromHost(const boost::json::value& value, int depth) {
    switch (value.kind()) {
        case boost::json::kind::null: return JSONValue();
        case boost::json::kind::bool_: return JSONValue(value.get_bool());
        case boost::json::kind::int64: return JSONValue(value.get_int64());
        case boost::json::kind::uint64: return JSONValue(value.get_uint64());
        case boost::json::kind::double_: return fromDouble(value.get_double());
        case boost::json::kind::string: return JSONValue(std::string_view(value.get_string()));
        case boost::json::kind::array:
            if (depth >= JSONValue::kMaxDepth) return JSONValue();
            return fromHostArray(value.get_array(), depth + 1);
        case boost::json::kind::object:
            if (depth >= JSONValue::kMaxDepth) return JSONValue();
            return fromHostObject(value.get_object(), depth + 1);
    }
    return JSONValue();
}

// Builds a separate host tree, recursing through toHost for elements and members. Numbers keep the
// type they have in JSONValue, so a host double 2.0 that came in through fromHost goes back out as
// the integer 2.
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
            for (const auto& [key, member] : v) out.emplace(key, toHost(member));
            return out;
        }
        boost::json::value operator()(std::nullptr_t) const { return nullptr; }
    };
    return std::visit(Visitor{}, value.storage());
}

// ---- Text conversion ------------------------------------------------------------------

// Builds the value straight from the parser's events, with no intermediate tree. Values
// wait on a stack until their array or object ends; the parser tells how many belong to it.
// Whether a number is an int or a double depends on its value, not its spelling: "2.0" is
// int 2 and a number beyond the int64 range is a double, as for host values.
class DecodeHandler {
public:
    // basic_parser reads these four limits from its handler. The largest size_t means that no
    // array, object, string or key is refused for its size; nesting is limited separately through
    // the parse options.
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    using ErrorCode = boost::system::error_code;
    using StringView = boost::json::string_view;

    // Returning true lets the parser go on. Nothing is recorded at a beginning, because the
    // matching end event brings the count.
    bool on_document_begin(ErrorCode&) { return true; }
    bool on_document_end(ErrorCode&) { return true; }
    bool on_array_begin(ErrorCode&) { return true; }
    bool on_object_begin(ErrorCode&) { return true; }

    // The last `count` values on the stack are the elements. For [1,[2,3]] the stack holds 1, 2,
    // 3; the inner end replaces 2 and 3 by [2,3], and the outer end then takes two values, 1 and
    // [2,3]. An empty array takes none and pushes one value.
    bool on_array_end(std::size_t count, ErrorCode&) {
        auto first = values_.end() - static_cast<std::ptrdiff_t>(count);
        JSONArray array(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
        values_.erase(first, values_.end());
        values_.emplace_back(std::move(array));
        return true;
    }

    // Names and values wait on separate stacks, and the last `count` entries of each belong
    // together in order. Nested objects have already removed their own names by now, so the top
    // names are this object's.
    bool on_object_end(std::size_t count, ErrorCode&) {
        auto firstValue = values_.end() - static_cast<std::ptrdiff_t>(count);
        auto firstKey = keys_.end() - static_cast<std::ptrdiff_t>(count);
        JSONObject::sequence_type members;
        members.reserve(count);
        auto value = firstValue;
        for (auto key = firstKey; key != keys_.end(); ++key, ++value) members.emplace_back(std::move(*key), std::move(*value));
        JSONObject object = makeObject(std::move(members));
        // The entries are erased only after their contents have been moved into the object, and
        // before the finished object is pushed in their place.
        keys_.erase(firstKey, keys_.end());
        values_.erase(firstValue, values_.end());
        values_.emplace_back(std::move(object));
        return true;
    }

    // The parser may deliver a string in pieces. They gather in buffer_ until on_string brings the
    // last one; names use the same buffer, as only one string is being read at a time.
    bool on_string_part(StringView part, std::size_t, ErrorCode&) {
        buffer_.append(part.data(), part.size());
        return true;
    }
    bool on_string(StringView last, std::size_t, ErrorCode&) {
        values_.emplace_back(takeText(last));
        return true;
    }
    bool on_key_part(StringView part, std::size_t, ErrorCode&) {
        buffer_.append(part.data(), part.size());
        return true;
    }
    bool on_key(StringView last, std::size_t, ErrorCode&) {
        keys_.push_back(takeText(last));
        return true;
    }

    // The gathered text matters only to on_double. The integer events still have to clear it, or
    // its digits would be put in front of a later number.
    bool on_number_part(StringView part, ErrorCode&) {
        numberText_.append(part.data(), part.size());
        return true;
    }
    bool on_int64(std::int64_t value, StringView, ErrorCode&) {
        numberText_.clear();
        values_.emplace_back(value);
        return true;
    }
    bool on_uint64(std::uint64_t value, StringView, ErrorCode&) {
        numberText_.clear();
        values_.emplace_back(value);
        return true;
    }
    bool on_double(double value, StringView last, ErrorCode& error) {
        if (!std::isfinite(value)) {  // 1e400: no double holds it
            // The flag lets decode report an invalid value rather than malformed text. Returning
            // false stops the parser and requires an error code to be set.
            nonFiniteNumber_ = true;
            error = boost::json::error::exception;
            return false;
        }
        // -9223372036854775809 lies below the int64 range although its double is -2^63.
        if (value == -kTwoTo63) {
            // `last` is only the final piece, so it is joined to the earlier ones before the text
            // is judged.
            numberText_.append(last.data(), last.size());
            if (!denotesMinimumInteger(numberText_)) {
                numberText_.clear();
                // Stored as a double without fromDouble, which would turn it into the smallest
                // int64, a different number from the one written.
                values_.emplace_back(value);
                return true;
            }
        }
        numberText_.clear();
        values_.push_back(fromDouble(value));
        return true;
    }
    bool on_bool(bool value, ErrorCode&) {
        values_.emplace_back(value);
        return true;
    }
    bool on_null(ErrorCode&) {
        values_.emplace_back();
        return true;
    }
    // The comment events complete the handler interface; the default parse options do not allow
    // comments in the text.
    bool on_comment_part(StringView, ErrorCode&) { return true; }
    bool on_comment(StringView, ErrorCode&) { return true; }

    bool nonFiniteNumber() const { return nonFiniteNumber_; }
    // May be called once, after a successful parse: the stack then holds exactly the document's
    // value, which is moved out.
    JSONValue take() { return std::move(values_.back()); }

private:
    // A string that arrives in one piece is copied directly. Otherwise the buffer is moved out and
    // then cleared, since a moved-from string has no guaranteed content.
    std::string takeText(StringView last) {
        if (buffer_.empty()) return std::string(last.data(), last.size());
        buffer_.append(last.data(), last.size());
        std::string text = std::move(buffer_);
        buffer_.clear();
        return text;
    }

    std::vector<JSONValue> values_;
    std::vector<std::string> keys_;
    std::string buffer_;
    std::string numberText_;  // a number's text, when the parser hands it over in parts
    bool nonFiniteNumber_ = false;
};

// Appends compact JSON text to the caller's string, with object members in map order. An exception
// leaves the text written so far in that string.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    // `depth` counts the containers already open, so an outermost array is written at depth 1 and
    // exactly kMaxDepth nested containers are accepted.
    void write(const JSONValue& value, int depth) {
        switch (value.kind()) {
            case JSONValue::Kind::bool_: out_ += *value.boolValue() ? "true" : "false"; break;
            case JSONValue::Kind::int_: writeInt(*value.intValue()); break;
            case JSONValue::Kind::double_: writeDouble(std::get<double>(value.storage())); break;
            case JSONValue::Kind::string: writeString(*value.stringValue()); break;
            case JSONValue::Kind::array: writeArray(*value.arrayValue(), depth + 1); break;
            case JSONValue::Kind::object: writeObject(*value.objectValue(), depth + 1); break;
            case JSONValue::Kind::null: out_ += "null"; break;
        }
    }

private:
    // Throws where fromHost would put null, so encoding does not silently drop data.
    void checkDepth(int depth) {
        if (depth > JSONValue::kMaxDepth) throw JSONEncodingError("JSON value nested too deeply to encode");
    }

    void writeArray(const JSONArray& array, int depth) {
        checkDepth(depth);
        out_ += '[';
        bool first = true;
        for (const auto& element : array) {
            if (!first) out_ += ',';
            first = false;
            write(element, depth);
        }
        out_ += ']';
    }

    void writeObject(const JSONObject& object, int depth) {
        checkDepth(depth);
        out_ += '{';
        bool first = true;
        for (const auto& [key, member] : object) {
            if (!first) out_ += ',';
            first = false;
            writeString(key);
            out_ += ':';
            write(member, depth);
        }
        out_ += '}';
    }

    void writeInt(std::int64_t value) {
        // The longest int64 text, "-9223372036854775808", has 20 characters. to_chars writes no
        // terminator, so the returned pointer marks the end.
        char buffer[24];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        out_.append(buffer, result.ptr);
    }

    void writeDouble(double value) {
        // JSON has no notation for NaN or infinity, so such a value stops the encoding.
        if (!std::isfinite(value)) {
            throw JSONEncodingError(std::string("Unable to encode the non-finite number ") +
                                    (std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf") + " in JSON");
        }
        // The shortest form of a double takes at most 24 characters, as in
        // "-2.2250738585072014e-308".
        char buffer[32];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value);  // shortest round trip
        out_.append(buffer, result.ptr);
    }

    // Copies the text in runs instead of byte by byte. Bytes from runStart up to i are accepted
    // but not yet written; they are flushed when a byte needs replacing and once more at the end.
    void writeString(std::string_view text) {
        out_ += '"';
        const char* data = text.data();
        const std::size_t size = text.size();
        std::size_t runStart = 0;
        std::size_t i = 0;
        while (i < size) {
            i = skipPlainBytes(data, size, i);
            if (i == size) break;
            unsigned char c = static_cast<unsigned char>(data[i]);
            if (c >= 0x80) {
                if (std::size_t length = validSequenceLength(data + i, size - i)) {
                    // A valid sequence stays part of the pending run and is written unescaped.
                    i += length;
                    continue;
                }
                out_.append(data + runStart, i - runStart);
                // Only one byte is replaced at a time, and scanning resumes at the next. A
                // three-byte sequence cut off after two bytes therefore gives two replacement
                // characters.
                out_ += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
            } else {
                out_.append(data + runStart, i - runStart);
                writeEscape(c);
            }
            // The new run starts after the byte just handled, which must not be copied as well.
            runStart = ++i;
        }
        out_.append(data + runStart, size - runStart);
        out_ += '"';
    }

    // Index of the first byte at or after `i` that needs a look (a control character, a
    // quote, a backslash or a non-ASCII byte), checking eight bytes at a time.
    static std::size_t skipPlainBytes(const char* data, std::size_t size, std::size_t i) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
        // Taking 1 from a zero byte sets its high bit, and `& ~x` drops bytes whose high bit was
        // set before. A borrow can mark a neighbouring byte wrongly, but only when there is a real
        // hit, so the result is good as a yes or no and not as a position.
        auto hasZeroByte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
        for (; i + 8 <= size; i += 8) {
            std::uint64_t word;
            // memcpy reads eight bytes from any alignment. Byte order does not matter, as only the
            // presence of a hit is tested.
            std::memcpy(&word, data + i, 8);
            // Four tests in one word. Subtracting 0x20 sets the high bit of a control byte (0x1F
            // becomes 0xFF) but not of a space (0x20 becomes 0), and the exclusive or turns a
            // matching quote or backslash into a zero byte.
            std::uint64_t special = (word & kHighs)                    // non-ASCII
                                    | ((word - kOnes * 0x20) & ~word & kHighs)  // below 0x20
                                    | hasZeroByte(word ^ (kOnes * '"')) | hasZeroByte(word ^ (kOnes * '\\'));
            if (special) break;
        }
        // Finds the exact byte inside the word that stopped the loop above, and also covers a tail
        // of fewer than eight bytes.
        for (; i < size; ++i) {
            unsigned char c = static_cast<unsigned char>(data[i]);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        }
        return i;
    }

    void writeEscape(unsigned char c) {
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default: {
                static constexpr char kDigits[] = "0123456789abcdef";
                char escape[] = {'\\', 'u', '0', '0', kDigits[c >> 4], kDigits[c & 0x0F]};
                out_.append(escape, sizeof escape);
            }
        }
    }

    // Length of the valid UTF-8 sequence at `p` (lead byte >= 0x80), or 0 for a stray
    // continuation byte, an overlong form, a surrogate, a value above U+10FFFF or a cut-off
    // sequence.
    static std::size_t validSequenceLength(const char* p, std::size_t available) {
        // char may be signed, so bytes are compared as unsigned values.
        auto byte = [p](std::size_t i) { return static_cast<unsigned char>(p[i]); };
        // Checks the range before reading, so a sequence cut off by the end of the text is never
        // read past it.
        auto continuation = [&](std::size_t i) { return i < available && (byte(i) & 0xC0) == 0x80; };
        unsigned char lead = byte(0);
        // Leads 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
        if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
        if (lead >= 0xE0 && lead <= 0xEF) {
            if (available < 3 || !continuation(1) || !continuation(2)) return 0;
            // 0xE0 0x9F would encode at most U+07FF, which fits in two bytes. After 0xED, second
            // bytes from 0xA0 up would give U+D800 to U+DFFF.
            if (lead == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
            if (lead == 0xED && byte(1) > 0x9F) return 0;  // surrogate
            return 3;
        }
        if (lead >= 0xF0 && lead <= 0xF4) {
            if (available < 4 || !continuation(1) || !continuation(2) || !continuation(3)) return 0;
            // 0xF0 0x8F would reach only U+FFFF, which fits in three bytes, while 0xF4 0x90 would
            // begin at U+110000.
            if (lead == 0xF0 && byte(1) < 0x90) return 0;  // overlong
            if (lead == 0xF4 && byte(1) > 0x8F) return 0;  // above U+10FFFF
            return 4;
        }
        return 0;
    }

    std::string& out_;
};

}  // namespace

// ---- JSONValue ------------------------------------------------------------------------

std::optional<bool> JSONValue::boolValue() const {
    if (const bool* value = std::get_if<bool>(&storage_)) return *value;
    return std::nullopt;
}

// A stored double gives nothing here, even one with an integral value; the intake paths have
// already turned doubles such as 2.0 into ints.
std::optional<std::int64_t> JSONValue::intValue() const {
    if (const std::int64_t* value = std::get_if<std::int64_t>(&storage_)) return *value;
    return std::nullopt;
}

// Returns null both when this is not an object and when the name is absent. A member holding JSON
// null gives a non-null pointer. The pointer leads into this value and must not outlive it or a
// change to the object.
const JSONValue* JSONValue::operator[](std::string_view key) const {
    const JSONObject* object = objectValue();
    if (!object) return nullptr;
    auto found = object->find(key);
    return found == object->end() ? nullptr : &found->second;
}

JSONValue JSONValue::from(const boost::json::value& value) { return fromHost(value, 0); }

boost::json::value JSONValue::asAny() const { return toHost(*this); }

JSONValue JSONValue::decode(std::string_view json) {
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    boost::json::basic_parser<DecodeHandler> parser(options);
    boost::system::error_code error;
    // `false` says that no more input follows, so text that ends in the middle of a value is an
    // error.
    std::size_t used = parser.write_some(false, json.data(), json.size(), error);
    // Checked before the general error: the handler's own stop also sets an error code and would
    // otherwise be reported as malformed text.
    if (parser.handler().nonFiniteNumber()) throw JSONDecodingError::invalidValue();
    // The parser stops after the first complete value without an error, so "1 2" is recognised by
    // its unread rest.
    if (!error && used < json.size()) error = boost::json::error::extra_data;
    if (error) throw JSONDecodingError::malformedText(error.message());
    return parser.handler().take();
}

// Throws JSONEncodingError for non-finite numbers and for too deep nesting; the partial text is
// then discarded with the local string.
std::string JSONValue::encode() const {
    std::string out;
    Writer(out).write(*this, 0);
    return out;
}

// Values of different kinds are unequal, so an int never equals a double. Doubles compare as
// usual, with NaN unequal to itself and -0.0 equal to 0.0. Arrays depend on order, objects do not,
// and strings compare by canonical equivalence.
bool operator==(const JSONValue& a, const JSONValue& b) {
    if (a.storage_.index() != b.storage_.index()) return false;
    switch (a.kind()) {
        case JSONValue::Kind::bool_: return std::get<bool>(a.storage_) == std::get<bool>(b.storage_);
        case JSONValue::Kind::int_: return std::get<std::int64_t>(a.storage_) == std::get<std::int64_t>(b.storage_);
        case JSONValue::Kind::double_: return std::get<double>(a.storage_) == std::get<double>(b.storage_);
        case JSONValue::Kind::string:
            return equalText(std::get<std::string>(a.storage_), std::get<std::string>(b.storage_));
        case JSONValue::Kind::array: {
            const auto& x = std::get<JSONArray>(a.storage_);
            const auto& y = std::get<JSONArray>(b.storage_);
            // The size test must come first, because this form of std::equal assumes that y is at
            // least as long as x.
            return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
        }
        case JSONValue::Kind::object:
            return equalObjects(std::get<JSONObject>(a.storage_), std::get<JSONObject>(b.storage_));
        case JSONValue::Kind::null: return true;
    }
    return false;
}

// ---- JSONDecodingError ----------------------------------------------------------------

JSONDecodingError::JSONDecodingError(Kind kind, std::string member, std::string description, std::string detail)
    : kind_(kind), member_(std::move(member)), description_(std::move(description)), detail_(std::move(detail)) {}

JSONDecodingError JSONDecodingError::invalidValue() { return {Kind::dataCorrupted, "", "Invalid JSON value"}; }

// The parser's own message goes into the detail, apart from the fixed description, and shows up in
// diagnostic().
JSONDecodingError JSONDecodingError::malformedText(std::string detail) {
    return {Kind::dataCorrupted, "", "The given data was not valid JSON.", std::move(detail)};
}

// Gives, for example, keyNotFound("op": No value associated with key "op"). The name and the
// detail are left out when empty.
std::string JSONDecodingError::diagnostic() const {
    // Indexed by the numeric value of Kind, so the order here must follow the enumerators.
    static constexpr const char* kNames[] = {"dataCorrupted", "keyNotFound", "typeMismatch"};
    std::string text = kNames[static_cast<int>(kind_)];
    text += "(";
    if (!member_.empty()) text += "\"" + member_ + "\": ";
    text += description_;
    if (!detail_.empty()) text += " (" + detail_ + ")";
    text += ")";
    return text;
}

// ---- BridgeError ----------------------------------------------------------------------

BridgeError BridgeError::unknownMessageType(std::string type) { return {Kind::unknownMessageType, std::move(type)}; }
BridgeError BridgeError::missingParameter(std::string name) { return {Kind::missingParameter, std::move(name)}; }
// The only kind with a reason besides its payload; message() and diagnostic() read reason_ for
// this kind alone.
BridgeError BridgeError::invalidParameter(std::string name, std::string reason) {
    return {Kind::invalidParameter, std::move(name), std::move(reason)};
}
BridgeError BridgeError::storeNotFound(std::string storeId) { return {Kind::storeNotFound, std::move(storeId)}; }
BridgeError BridgeError::documentNotFound(std::string key) { return {Kind::documentNotFound, std::move(key)}; }
BridgeError BridgeError::operationFailed(std::string detail) { return {Kind::operationFailed, std::move(detail)}; }
BridgeError BridgeError::storeAccessDenied(std::string storeId) {
    return {Kind::storeAccessDenied, std::move(storeId)};
}

// payload_ means something different for each kind: a type, a parameter name, a store id, a key or
// a detail text.
std::string BridgeError::message() const {
    switch (kind_) {
        case Kind::unknownMessageType: return "Unknown message type: " + payload_;
        case Kind::missingParameter: return "Missing required parameter: " + payload_;
        case Kind::invalidParameter: return "Invalid parameter '" + payload_ + "': " + reason_;
        case Kind::storeNotFound: return "Store not found: " + payload_;
        case Kind::documentNotFound: return "Document not found: " + payload_;
        case Kind::operationFailed: return "Operation failed: " + payload_;
        case Kind::storeAccessDenied:
            return "Access denied to store: " + payload_ + ". The view is not configured for this store.";
    }
    return {};
}

std::string BridgeError::diagnostic() const {
    // Indexed by the numeric value of Kind; a new kind needs its name at the matching place as
    // well as a case in message().
    static constexpr const char* kNames[] = {"unknownMessageType", "missingParameter", "invalidParameter",
                                             "storeNotFound",      "documentNotFound", "operationFailed",
                                             "storeAccessDenied"};
    // A missing "url" parameter gives missingParameter("url"). The payload is inserted as it
    // stands, without escaping quotes.
    std::string text = std::string(kNames[static_cast<int>(kind_)]) + "(\"" + payload_ + "\"";
    if (kind_ == Kind::invalidParameter) text += ", \"" + reason_ + "\"";
    return text + ")";
}

// ---- Records as JSON ------------------------------------------------------------------

namespace {

// The reference leads into `json`, which has to outlive its use.
const JSONObject& requireObject(const JSONValue& json) {
    const JSONObject* object = json.objectValue();
    if (!object) throw JSONDecodingError(JSONDecodingError::Kind::typeMismatch, "", "Expected an object");
    return *object;
}

// Null means that the name is absent; a member holding JSON null is still found. The readers below
// depend on this difference.
const JSONValue* member(const JSONObject& object, std::string_view key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

// Being noreturn, it lets callers use the pointer right after their check without another branch.
[[noreturn]] void throwKeyNotFound(std::string_view key) {
    throw JSONDecodingError(JSONDecodingError::Kind::keyNotFound, std::string(key),
                            "No value associated with key \"" + std::string(key) + "\"");
}

[[noreturn]] void throwTypeMismatch(std::string_view key, std::string_view expected) {
    throw JSONDecodingError(JSONDecodingError::Kind::typeMismatch, std::string(key),
                            "Expected " + std::string(expected) + " for key \"" + std::string(key) + "\"");
}

// JSON null is a type mismatch here, not a missing key.
std::string requiredString(const JSONObject& object, std::string_view key) {
    const JSONValue* value = member(object, key);
    if (!value) throwKeyNotFound(key);
    const std::string* text = value->stringValue();
    if (!text) throwTypeMismatch(key, "a string");
    return *text;
}

// Absent and null both mean "not given".
std::optional<std::string> optionalString(const JSONObject& object, std::string_view key) {
    const JSONValue* value = member(object, key);
    if (!value || value->isNull()) return std::nullopt;
    const std::string* text = value->stringValue();
    // A value of another type is refused rather than treated as not given, so {"prefix": 5}
    // throws.
    if (!text) throwTypeMismatch(key, "a string");
    return *text;
}

}  // namespace

// Fields that are not set are left out instead of being written as null; fromJSON reads both the
// same way.
JSONValue ScanQuery::toJSON() const {
    JSONObject object;
    if (prefix) object.emplace("prefix", *prefix);
    if (filter) object.emplace("filter", *filter);
    return object;
}

// Members other than these two are ignored, and an empty object gives a query with neither set.
ScanQuery ScanQuery::fromJSON(const JSONValue& json) {
    const JSONObject& object = requireObject(json);
    ScanQuery query;
    query.prefix = optionalString(object, "prefix");
    if (const JSONValue* filter = member(object, "filter"); filter && !filter->isNull()) {
        const JSONObject* entries = filter->objectValue();
        if (!entries) throwTypeMismatch("filter", "an object");
        // An empty filter object is kept as a filter without entries, which is distinct from no
        // filter.
        query.filter = *entries;
    }
    return query;
}

BatchOperation BatchOperation::set(std::string storeId, std::string key, JSONValue value) {
    return {Kind::set, std::move(storeId), std::move(key), std::move(value)};
}

BatchOperation BatchOperation::delete_(std::string storeId, std::string key) {
    // A deletion carries a null value as a filler, which toJSON leaves out.
    return {Kind::delete_, std::move(storeId), std::move(key), JSONValue()};
}

JSONValue BatchOperation::toJSON() const {
    JSONObject object;
    object.emplace("op", kind == Kind::set ? "set" : "delete");
    object.emplace("storeId", storeId);
    object.emplace("key", key);
    // A set to null still writes "value": null, which fromJSON needs in order to read it back.
    if (kind == Kind::set) object.emplace("value", value);
    return object;
}

BatchOperation BatchOperation::fromJSON(const JSONValue& json) {
    const JSONObject& object = requireObject(json);
    // The three strings are read before the operation is judged, so a missing key is reported even
    // if the operation is unknown too.
    std::string op = requiredString(object, "op");
    std::string storeId = requiredString(object, "storeId");
    std::string key = requiredString(object, "key");
    if (op == "set") {
        const JSONValue* value = member(object, "value");
        // Only an absent value is refused; an explicit null is a valid value to set.
        if (!value) throwKeyNotFound("value");
        return set(std::move(storeId), std::move(key), *value);
    }
    if (op == "delete") return delete_(std::move(storeId), std::move(key));
    throw JSONDecodingError(JSONDecodingError::Kind::dataCorrupted, "op", "Unknown operation: " + op);
}

JSONValue BatchResult::toJSON() const {
    JSONObject object;
    object.emplace("ok", ok);
    if (error) object.emplace("error", *error);
    return object;
}

// "ok" must be a real boolean, so 1 or "true" is refused. The error text is read whatever "ok"
// says, and the two are not checked against each other.
BatchResult BatchResult::fromJSON(const JSONValue& json) {
    const JSONObject& object = requireObject(json);
    const JSONValue* okValue = member(object, "ok");
    if (!okValue) throwKeyNotFound("ok");
    std::optional<bool> ok = okValue->boolValue();
    if (!ok) throwTypeMismatch("ok", "a boolean");
    return {*ok, optionalString(object, "error")};
}

}  // namespace folivar
