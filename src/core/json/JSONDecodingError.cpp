/*
 * Builds decoding errors and formats their full diagnostic line, which adds kind, member and
 * detail to the description that message() returns.
 */
#include "core/json/JSONDecodingError.h"

#include <utility>

namespace folivar {

JSONDecodingError::JSONDecodingError(Kind kind, std::string member, std::string description, std::string detail)
    : kind_(kind), member_(std::move(member)), description_(std::move(description)), detail_(std::move(detail)) {}

JSONDecodingError JSONDecodingError::invalidValue() { return {Kind::dataCorrupted, "", "Invalid JSON value"}; }

// The parser's own explanation goes into `detail`, which diagnostic() shows and message() leaves
// out.
JSONDecodingError JSONDecodingError::malformedText(std::string detail) {
    return {Kind::dataCorrupted, "", "The given data was not valid JSON.", std::move(detail)};
}

// Gives for example: keyNotFound("op": No value associated with key "op").
std::string JSONDecodingError::diagnostic() const {
    // Indexed by the enumerator's value, so the order must match Kind.
    static constexpr const char* kNames[] = {"dataCorrupted", "keyNotFound", "typeMismatch"};
    std::string text = kNames[static_cast<int>(kind_)];
    text += "(";
    if (!member_.empty()) text += "\"" + member_ + "\": ";
    text += description_;
    if (!detail_.empty()) text += " (" + detail_ + ")";
    text += ")";
    return text;
}

}  // namespace folivar
