#pragma once

#include "platform/Error.h"

#include <string>

namespace folivar {

// Failure to read a JSON value or a record from JSON.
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

}  // namespace folivar
