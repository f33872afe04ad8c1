#pragma once

#include <string>

namespace folivar {

// One line of the debug section: a label and its value, both shown verbatim.
struct DebugRow {
    std::string label;
    std::string value;

    friend bool operator==(const DebugRow&, const DebugRow&) = default;
};

}  // namespace folivar
