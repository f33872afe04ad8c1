#pragma once

#include "crdt/Change.h"
#include "crdt/Document.h"

// What an op's action and an object's type mean for the op set; shared by replaying changes
// and by loading a document straight from its rows, which must agree exactly.
namespace crdt {

inline bool isMapType(ObjType type) { return type == ObjType::Map || type == ObjType::Table; }

inline bool isMake(Action action) {
    return action == Action::MakeMap || action == Action::MakeList || action == Action::MakeText ||
           action == Action::MakeTable;
}

inline ObjType typeMade(Action action) {
    switch (action) {
    case Action::MakeList: return ObjType::List;
    case Action::MakeText: return ObjType::Text;
    case Action::MakeTable: return ObjType::Table;
    default: return ObjType::Map;
    }
}

// Ops that never hold a value of their own.
inline bool neverVisible(Action action) {
    return action == Action::Delete || action == Action::Increment || action == Action::Mark;
}

}  // namespace crdt
