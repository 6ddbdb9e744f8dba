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

// The name of a temporary file for an atomic write of `dir` + `base`: `dir.BASE.tmp-PID-STAMP-
// SERIAL-ATTEMPT`. The process id lets a later write tell whether its writer still lives; the
// serial is taken once per name, so no two names of one process share it, whichever threads ask.
std::string tempFileName(const std::string& dir, const std::string& base, unsigned attempt);

// Creates `dir` and its parents with `mode` where missing.
Status makeDirs(const std::string& dir, mode_t mode);

// Reads a whole regular file. `missing` (when given) is set instead of
// failing when the file does not exist. A FIFO, device or folder is refused
// with an error naming the path, without waiting on it.
Result<std::string> readFile(const std::string& path, bool* missing = nullptr);

// An exclusive lock on a lock file, held by one thread of one process at a time;
// released when that thread's last hold lets go (by the kernel if the process dies).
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

// Waits for the flock on `path` (created 0600 when missing) and for any other thread of this
// process that holds it. The holding thread taking it again nests instead of waiting on itself.
Result<FileLock> lockFile(const std::string& path);

// The text of errno in the platform's words, such as "open x: no such file or directory".
std::string osErrorText(const std::string& op, const std::string& path, int err);

}  // namespace vorlik
