/*
 * Parses JSON text in one pass: Boost.JSON's basic_parser calls the handler for each piece it
 * recognises, and the handler pushes finished values and member names onto two stacks. When an
 * array or object ends, its entries are popped from the top and replaced by the one value they
 * form, so a complete document leaves a single value for decode to take. Strings and names share
 * one buffer for text that arrives in parts, which works because one text ends before the next
 * begins. A number too large for a double sets a flag besides the parser's error, so that decode
 * can report it differently from bad syntax.
 */
#include "core/json/JSONDecoder.h"

#include "core/json/JSONNumbers.h"
#include "core/json/JSONObjectBuilding.h"

#include <boost/json/basic_parser_impl.hpp>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace folivar::jsonDecoder {
namespace {

using jsonNumbers::denotesMinimumInteger;
using jsonNumbers::fromDouble;
using jsonNumbers::kTwoTo63;
using jsonObjectBuilding::makeObject;

// Builds the value straight from the parser's events, with no intermediate tree. Values
// wait on a stack until their array or object ends; the parser tells how many belong to it.
// Whether a number is an int or a double depends on its value, not its spelling: "2.0" is
// int 2 and a number beyond the int64 range is a double, as for host values.
class DecodeHandler {
public:
    // The parser requires these limits of its handler; the largest size_t leaves sizes unbounded,
    // so nesting depth is what decode restricts.
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    using ErrorCode = boost::system::error_code;
    using StringView = boost::json::string_view;

    bool on_document_begin(ErrorCode&) { return true; }
    bool on_document_end(ErrorCode&) { return true; }
    bool on_array_begin(ErrorCode&) { return true; }
    bool on_object_begin(ErrorCode&) { return true; }

    // The last `count` values are this array's elements in text order; those below belong to
    // enclosing containers still open. For [1,[2,3]] the inner end finds 1, 2, 3 with count 2 and
    // leaves 1, [2,3]; the outer end then takes both.
    bool on_array_end(std::size_t count, ErrorCode&) {
        auto first = values_.end() - static_cast<std::ptrdiff_t>(count);
        JSONArray array(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
        values_.erase(first, values_.end());
        values_.emplace_back(std::move(array));
        return true;
    }

    // Names and values pair up from the top of both stacks. In {"a":{"b":1}} the inner end takes
    // "b" and 1, while "a" stays below and the new object becomes its value.
    bool on_object_end(std::size_t count, ErrorCode&) {
        auto firstValue = values_.end() - static_cast<std::ptrdiff_t>(count);
        auto firstKey = keys_.end() - static_cast<std::ptrdiff_t>(count);
        JSONObject::sequence_type members;
        members.reserve(count);
        auto value = firstValue;
        for (auto key = firstKey; key != keys_.end(); ++key, ++value) members.emplace_back(std::move(*key), std::move(*value));
        JSONObject object = makeObject(std::move(members));
        keys_.erase(firstKey, keys_.end());
        values_.erase(firstValue, values_.end());
        values_.emplace_back(std::move(object));
        return true;
    }

    // Copied at once, since the parser's view need not outlive the call; the final piece comes to
    // on_string, or to on_key for a name.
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

    bool on_number_part(StringView part, ErrorCode&) {
        numberText_.append(part.data(), part.size());
        return true;
    }
    bool on_int64(std::int64_t value, StringView, ErrorCode&) {
        // Parts collected for this number would otherwise be put in front of the next one's text.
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
            nonFiniteNumber_ = true;
            // The parser stops on false and expects the error to be set; the flag tells decode the
            // real reason.
            error = boost::json::error::exception;
            return false;
        }
        // -9223372036854775809 lies below the int64 range although its double is -2^63.
        if (value == -kTwoTo63) {
            // Earlier parts are already in numberText_ and `last` is the remainder, so together
            // they give the full spelling.
            numberText_.append(last.data(), last.size());
            if (!denotesMinimumInteger(numberText_)) {
                numberText_.clear();
                // Stored as a double directly: fromDouble would accept -2^63 as an integer and
                // change the number.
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
    bool on_comment_part(StringView, ErrorCode&) { return true; }
    bool on_comment(StringView, ErrorCode&) { return true; }

    bool nonFiniteNumber() const { return nonFiniteNumber_; }
    // Valid after a successful parse, when one value is left, and only once, as it moves that
    // value out.
    JSONValue take() { return std::move(values_.back()); }

private:
    // Completes a string or name. Text that came in one piece is built straight from `last`,
    // without passing through the buffer.
    std::string takeText(StringView last) {
        if (buffer_.empty()) return std::string(last.data(), last.size());
        buffer_.append(last.data(), last.size());
        std::string text = std::move(buffer_);
        // A moved-from string has unspecified content, and the next text relies on an empty
        // buffer.
        buffer_.clear();
        return text;
    }

    std::vector<JSONValue> values_;
    std::vector<std::string> keys_;
    std::string buffer_;
    std::string numberText_;  // a number's text, when the parser hands it over in parts
    // Not reset, as decode creates a new parser and handler for each text.
    bool nonFiniteNumber_ = false;
};

}  // namespace

JSONValue decode(std::string_view json) {
    boost::json::parse_options options;
    // Deeper nesting is a parse error here, whereas fromHost replaces the parts that are too deep
    // with null.
    options.max_depth = JSONValue::kMaxDepth;
    boost::json::basic_parser<DecodeHandler> parser(options);
    boost::system::error_code error;
    // `false` says that no more input follows, so text that breaks off is an error instead of a
    // pause.
    std::size_t used = parser.write_some(false, json.data(), json.size(), error);
    // Tested before `error`, which on_double has set too; otherwise 1e400 would be reported as
    // malformed text.
    if (parser.handler().nonFiniteNumber()) throw JSONDecodingError::invalidValue();
    // The parser stops after one complete value without complaint, so for "1 2" the unread rest
    // shows up only in `used`.
    if (!error && used < json.size()) error = boost::json::error::extra_data;
    if (error) throw JSONDecodingError::malformedText(error.message());
    return parser.handler().take();
}

}  // namespace folivar::jsonDecoder
