#pragma once

#include <string>

#include "util/json.h"

namespace vorlik {

// The text of one value in a table cell.
std::string cell(const Json& value);
std::string cell(const OrderedJson& value);

}  // namespace vorlik
