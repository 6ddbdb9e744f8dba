#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace vorlik {

// The error for a refused upload with HTTP `status` and response `body`, for
// an archive of `size` bytes. Always carries an exit code: 2 (401, 403),
// 6 (413), 3 (502 to 504), else 1. A 413 text ends with a line naming `largest`, the
// context's largest entries as the "Upload size" step printed them, when it is not empty.
Error uploadError(int status, std::string_view body, uint64_t size, std::string_view largest = {});

}  // namespace vorlik
