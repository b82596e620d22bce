// The workflow engine's values are the product's generic value type
// (core::Value); these names keep plexa's vocabulary.
#pragma once

#include "core/value.h"

namespace plexa {

using core::FromJson;
using core::List;
using core::Map;
using core::NumericEqual;
using core::Record;
using core::RecordOf;
using core::ToJson;
using core::Value;
using core::WriteMap;
using core::WriteValue;

}  // namespace plexa
