#pragma once

#include "platform/Error.h"

#include <string>

namespace folivar {

// A store selection expression that does not parse. message() is
// "Invalid store selection expression: " followed by the reason.
class StoreSelectionError : public Error {
public:
    enum class Kind { invalidExpression };

    static StoreSelectionError invalidExpression(std::string reason) {
        return StoreSelectionError(Kind::invalidExpression, std::move(reason));
    }

    Kind kind() const { return kind_; }
    const std::string& reason() const { return reason_; }

    std::string message() const override;
    // invalidExpression("<reason>"): the printed form, naming the case and the reason.
    std::string diagnostic() const override;

private:
    StoreSelectionError(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

    Kind kind_;
    std::string reason_;
};

}  // namespace folivar
