/*
 * Wraps the same stored reason in two texts, a readable sentence and a printed form.
 */
#include "core/apps/StoreSelectionError.h"

namespace folivar {

std::string StoreSelectionError::message() const { return "Invalid store selection expression: " + reason_; }

std::string StoreSelectionError::diagnostic() const { return "invalidExpression(\"" + reason_ + "\")"; }

}  // namespace folivar
