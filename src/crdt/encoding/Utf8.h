#pragma once

#include "crdt/Bytes.h"

#include <string_view>

namespace crdt {

// True when `bytes` is well-formed UTF-8: shortest-form sequences only, no surrogates,
// nothing above U+10FFFF. Strings in chunks must pass this; they are never repaired.
bool isValidUtf8(ByteView bytes);
inline bool isValidUtf8(std::string_view text) {
    return isValidUtf8(ByteView{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace crdt
