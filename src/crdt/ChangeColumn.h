#pragma once

#include <cstdint>

namespace crdt {

// Column specifications of the op columns of a change.
enum ChangeColumn : std::uint32_t {
    ObjActor = 0x01,
    ObjCounter = 0x02,
    KeyActor = 0x11,
    KeyCounter = 0x13,
    KeyString = 0x15,
    Insert = 0x34,
    ActionColumn = 0x42,
    ValueMeta = 0x56,
    ValueRaw = 0x57,
    PredGroup = 0x70,
    PredActor = 0x71,
    PredCounter = 0x73,
    Expand = 0x94,
    MarkName = 0xa5,
};

}  // namespace crdt
