#pragma once

#include <sys/types.h>

#include <string>

#include "util/errors.h"

namespace vorlik {

// Writes `data` to `path` atomically: a temporary file in the same folder,
// then a rename. An existing file keeps its mode; a new one gets `mode`.
// The temporary file never has wider permissions than the final one.
Status writeFileAtomic(const std::string& path, const std::string& data, mode_t mode);

// Creates `dir` and its parents with `mode` where missing.
Status makeDirs(const std::string& dir, mode_t mode);

// Reads a whole file. `missing` (when given) is set instead of failing when
// the file does not exist.
Result<std::string> readFile(const std::string& path, bool* missing = nullptr);

// The text of errno in the platform's words, such as "open x: no such file or directory".
std::string osErrorText(const std::string& op, const std::string& path, int err);

}  // namespace vorlik
