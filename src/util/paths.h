#pragma once

#include <string>
#include <string_view>

#include "util/errors.h"

namespace vorlik {

// The process's working directory; the error reads "working directory: …" and keeps the
// system's reason as its cause. Commands read theirs through the Env instead.
Result<std::string> processWorkingDirectory();

// The last element of a directory path, trailing slashes ignored ("/" stays "/").
std::string baseName(std::string_view dir);

}  // namespace vorlik
