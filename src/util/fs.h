#pragma once

#include <sys/types.h>

#include <string>

#include "util/errors.h"

namespace vorlik {

// Writes `data` to `path` atomically: a temporary file in the same folder,
// then a rename. An existing file keeps its mode; a new one gets `mode`.
// The temporary file never has wider permissions than the final one, and one
// left by a writer that died is removed by the next write.
Status writeFileAtomic(const std::string& path, const std::string& data, mode_t mode);

// Creates `dir` and its parents with `mode` where missing.
Status makeDirs(const std::string& dir, mode_t mode);

// Reads a whole regular file. `missing` (when given) is set instead of
// failing when the file does not exist. A FIFO, device or folder is refused
// with an error naming the path, without waiting on it.
Result<std::string> readFile(const std::string& path, bool* missing = nullptr);

// An exclusive lock on a lock file, released when the last holder in this
// process lets go (and by the kernel when the process dies).
class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  friend Result<FileLock> lockFile(const std::string& path);
  explicit FileLock(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Waits for the flock on `path` (created 0600 when missing). Taking it again
// while this process holds it nests instead of waiting on itself.
Result<FileLock> lockFile(const std::string& path);

// The text of errno in the platform's words, such as "open x: no such file or directory".
std::string osErrorText(const std::string& op, const std::string& path, int err);

}  // namespace vorlik
