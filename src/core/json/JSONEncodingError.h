#pragma once

#include "platform/Error.h"

#include <string>

namespace folivar {

// Failure to write a JSON value as text.
class JSONEncodingError : public Error {
public:
    explicit JSONEncodingError(std::string description) : description_(std::move(description)) {}
    std::string message() const override { return description_; }
    std::string diagnostic() const override { return "JSONEncodingError(" + description_ + ")"; }

private:
    std::string description_;
};

}  // namespace folivar
