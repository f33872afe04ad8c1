#pragma once

#include "core/json/JSONValue.h"

// Objects from members in any order, shared by the text decoder and the host conversion.
namespace folivar::jsonObjectBuilding {

// The object of `members`, sorted by name, the last of equal names winning (as a repeated
// member in JSON text replaces the earlier one).
JSONObject makeObject(JSONObject::sequence_type members);

}  // namespace folivar::jsonObjectBuilding
