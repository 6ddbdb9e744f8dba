#pragma once

#include <fcntl.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vorlik::test {

// Leaves exactly `free` more file descriptors usable, so a walk fails to open
// a folder at a known depth even when the tests run as root. Restores the
// limit when destroyed.
class FdLimit {
 public:
  explicit FdLimit(int free) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    std::vector<int> listed;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      listed.push_back(std::stoi(e.path().filename().string()));
    }
    rlim_t limit = 0;
    for (;; ++limit) {
      int used = 0;
      for (int fd : listed) {
        // The listing's own descriptor is closed by now.
        if (static_cast<rlim_t>(fd) < limit && ::fcntl(fd, F_GETFD) != -1) {
          ++used;
        }
      }
      if (static_cast<int>(limit) - used == free) {
        break;
      }
    }
    struct rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~FdLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  FdLimit(const FdLimit&) = delete;
  FdLimit& operator=(const FdLimit&) = delete;

 private:
  struct rlimit saved_;
};

}  // namespace vorlik::test
