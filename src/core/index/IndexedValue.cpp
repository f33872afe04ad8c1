/*
 * Derives a row's type and text from one value; a non-string "type" member leaves type unset.
 */
#include "core/index/IndexedValue.h"

namespace folivar {

IndexedValue IndexedValue::of(const JSONValue& value) {
    IndexedValue indexed;
    if (const auto* type = value["type"]; type && type->stringValue()) indexed.type = *type->stringValue();
    indexed.data = value.encode();
    return indexed;
}

}  // namespace folivar
