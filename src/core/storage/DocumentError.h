#pragma once

#include "platform/Error.h"

#include <string>

namespace folivar {

// A history operation named a change the document does not have.
class DocumentError : public Error {
public:
    static DocumentError changeNotFound(std::string hash) { return DocumentError(std::move(hash)); }

    const std::string& hash() const { return hash_; }

    std::string message() const override { return "Change not found: " + hash_; }
    std::string diagnostic() const override { return "changeNotFound(\"" + hash_ + "\")"; }

private:
    explicit DocumentError(std::string hash) : hash_(std::move(hash)) {}

    std::string hash_;
};

}  // namespace folivar
