#pragma once

#include "core/apps/StoreSelectionError.h"
#include "core/apps/StoreSelector.h"
#include "core/storage/StoreMetadata.h"

#include <string>
#include <string_view>
#include <vector>

namespace folivar {

// The store selection language of views: "*" (or a blank expression) for every store,
// otherwise parts joined by "|", each "#<tag>" or "store:<id>", a store being selected when
// any part selects it. Stateless: static functions on values, callable from any thread.
//
// What callers may rely on: parse() fails (StoreSelectionError) for every malformed text and
// returns nothing of it; evaluate() returns ids of the given stores only, each once. A
// selection of tags only keeps the order of the store list; one that names an id comes back
// sorted by id (code-point order).
class StoreSelectionDSL {
public:
    // Blanks are the horizontal tab and the Unicode space separators; line breaks are not
    // blank. Throws StoreSelectionError::invalidExpression for the first malformed part.
    static StoreSelector parse(std::string_view expression);

    static std::vector<std::string> evaluate(const StoreSelector& selector, const std::vector<StoreMetadata>& stores);

    static bool matches(const StoreSelector& selector, const StoreMetadata& store);

    // `text` without blanks at either end.
    static std::string_view trimBlanks(std::string_view text);
};

}  // namespace folivar
