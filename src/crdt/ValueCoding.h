#pragma once

#include "crdt/OpValue.h"
#include "crdt/encoding/Reader.h"
#include "crdt/encoding/Writer.h"

#include <cstdint>

namespace crdt {

// Appends the value's bytes to the raw value column and returns its metadata entry
// (length << 4 | type).
std::uint64_t writeValue(Writer& raw, const OpValue& value);
// Reads the value that `meta` describes from the raw value column. Numbers must be in their
// shortest form and fill exactly the declared length; throws CrdtError otherwise.
OpValue readValue(Reader& raw, std::uint64_t meta);

}  // namespace crdt
