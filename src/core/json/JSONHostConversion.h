#pragma once

#include "core/json/JSONValue.h"

#include <boost/json/value.hpp>

// Between JSONValue and the untyped host value (boost::json::value); both ways are total.
namespace folivar::jsonHostConversion {

// Parts nested deeper than JSONValue::kMaxDepth become null.
JSONValue fromHost(const boost::json::value& value);
boost::json::value toHost(const JSONValue& value);

}  // namespace folivar::jsonHostConversion
