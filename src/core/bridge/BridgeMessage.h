#pragma once

// What the bridge speaks: JSON values, its error, scan queries and batch records.
#include "core/bridge/BatchOperation.h"
#include "core/bridge/BatchResult.h"
#include "core/bridge/BridgeError.h"
#include "core/index/ScanQuery.h"
#include "core/json/JSONValue.h"
