#include "util/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "util/unique_fd.h"

namespace vorlik {

std::string osErrorText(const std::string& op, const std::string& path, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty()) {
    msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  }
  return op + " " + path + ": " + msg;
}

Status makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) {
    return std::nullopt;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return std::nullopt;
    }
    return Error(osErrorText("mkdir", dir, ENOTDIR));
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto e = makeDirs(dir.substr(0, slash), mode)) {
      return e;
    }
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Error(osErrorText("mkdir", dir, errno));
  }
  return std::nullopt;
}

Result<std::string> readFile(const std::string& path, bool* missing) {
  if (missing != nullptr) {
    *missing = false;
  }
  // Non-blocking so that opening a FIFO with no writer returns at once; the
  // check below refuses it anyway.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    int e = errno;
    if (e == ENOENT && missing != nullptr) {
      *missing = true;
      return std::string();
    }
    return errorf(osErrorText("open", path, e));
  }
  std::string data;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    int e = errno;
    return errorf(osErrorText("read", path, e));
  }
  // A FIFO or a device would hang the run or never end.
  if (!S_ISREG(st.st_mode)) {
    return errorf("read " + path + ": not a regular file");
  }
  if (st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errorf(osErrorText("read", path, errno));
    }
    if (n == 0) {
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

namespace {

// The file a write to `path` lands in: where a symbolic link (or a chain of
// them) points, so a linked file (a dotfiles checkout) stays linked and the
// file it points to gets the new content.
std::string followLinks(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      break;
    }
    char buf[4096];
    ssize_t n = ::readlink(target.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) == sizeof buf) {
      break;
    }
    std::string to(buf, static_cast<size_t>(n));
    auto slash = target.find_last_of('/');
    if (to[0] != '/' && slash != std::string::npos) {
      to = target.substr(0, slash + 1) + to;
    }
    target = std::move(to);
  }
  return target;
}

}  // namespace

namespace {

constexpr std::string_view kTempMark = ".tmp-";

// Removes temporary files of earlier writes to `base` in `dir` whose writer
// is gone (killed mid-write), so crashes never pile up files that may hold
// secrets. Temporary names carry the writer's process id.
void clearStaleTemps(const std::string& dir, const std::string& base) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) {
    return;
  }
  const std::string prefix = "." + base + std::string(kTempMark);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) {
      continue;
    }
    std::string_view rest = name.substr(prefix.size());
    long pid = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc() || ptr == rest.data() || ptr == rest.data() + rest.size() ||
        *ptr != '-' || pid <= 0) {
      continue;
    }
    // EPERM means a live process of another user: leave its file alone.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      ::unlinkat(::dirfd(d), e->d_name, 0);
    }
  }
  ::closedir(d);
}

// Writes all of `data`; the errno of a failure, 0 on success.
int writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    off += static_cast<size_t>(n);
  }
  return 0;
}

// Opens a named temporary (0600, never wider) next to the target into `fd`, its name in `tmp`;
// the errno of a failure, 0 on success.
int openNamedTemp(const std::string& dir, const std::string& base, UniqueFd& fd, std::string& tmp) {
  for (unsigned attempt = 0; !fd && attempt < 100; ++attempt) {
    tmp = tempFileName(dir, base, attempt);
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) {
      break;
    }
  }
  return fd ? 0 : errno;
}

// Names the unnamed file `fd` only once whole, so the window before the rename is a few calls;
// the name in `tmp` (empty on failure), the errno of a failure, 0 on success.
int linkUnnamed(int fd, const std::string& dir, const std::string& base, std::string& tmp) {
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    tmp = tempFileName(dir, base, attempt);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return 0;
    }
    int e = errno;
    tmp.clear();
    if (e != EEXIST) {
      return e;
    }
  }
  return EEXIST;
}

}  // namespace

std::string tempFileName(const std::string& dir, const std::string& base, unsigned attempt) {
  // The agent server writes files from several threads at once.
  static std::atomic<unsigned> counter = 0;
  auto stamp =
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  return dir + "." + base + std::string(kTempMark) + std::to_string(::getpid()) + "-" +
         std::to_string(stamp % 1000000007ULL) + "-" +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + "-" +
         std::to_string(attempt);
}

Status writeFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  std::string target = followLinks(path);
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  }
  auto slash = target.find_last_of('/');
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  clearStaleTemps(dir, base);

  // An unnamed file first: a write killed before the rename below leaves
  // nothing behind. Where the file system has no unnamed files, a named
  // temporary (0600, never wider) that the next write clears if we die.
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  bool unnamed = static_cast<bool>(fd);
  std::string tmp;
  if (!unnamed) {
    if (int e = openNamedTemp(dir, base, fd, tmp); e != 0) {
      return Error(osErrorText("open", path, e));
    }
  }
  auto failWith = [&](const char* op, int e) -> Status {
    fd.reset();
    if (!tmp.empty()) {
      ::unlink(tmp.c_str());
    }
    return Error(osErrorText(op, path, e));
  };
  if (int e = writeAll(fd.get(), data); e != 0) {
    return failWith("write", e);
  }
  if (::fchmod(fd.get(), mode) != 0) {
    return failWith("chmod", errno);
  }
  if (::fsync(fd.get()) != 0) {
    return failWith("write", errno);
  }
  if (unnamed) {
    if (int e = linkUnnamed(fd.get(), dir, base, tmp); e != 0) {
      return failWith("write", e);
    }
  }
  if (fd.close() != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error(osErrorText("write", path, e));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error(osErrorText("rename", path, e));
  }
  return std::nullopt;
}

namespace {

// The locks this process holds, by path: the thread that holds each and how many times it took
// it. A flock belongs to an open file, so it keeps other processes out; the threads of this one
// wait here for the holding thread to let go, and only the holding thread nests.
struct HeldLock {
  UniqueFd fd;  // none yet while its thread waits for the flock
  std::thread::id owner;
  int holders = 0;
};
struct LockTable {
  std::mutex mutex;
  std::condition_variable released;
  std::map<std::string, HeldLock> held;
};
// Never destroyed: a thread still running at exit may let go of a lock after static destructors.
LockTable& lockTable() {
  static auto* table = new LockTable;
  return *table;
}

// Lets go of one hold on `path`; the last one closes the descriptor, which releases the flock.
void releaseHold(const std::string& path) {
  auto& table = lockTable();
  {
    std::lock_guard guard(table.mutex);
    auto it = table.held.find(path);
    if (it == table.held.end() || --it->second.holders > 0) {
      return;
    }
    table.held.erase(it);
  }
  table.released.notify_all();
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

FileLock::~FileLock() {
  if (!path_.empty()) {
    releaseHold(path_);
  }
}

Result<FileLock> lockFile(const std::string& path) {
  auto& table = lockTable();
  const auto self = std::this_thread::get_id();
  {
    std::unique_lock guard(table.mutex);
    for (auto it = table.held.find(path); it != table.held.end(); it = table.held.find(path)) {
      if (it->second.owner == self) {
        ++it->second.holders;
        return FileLock(path);
      }
      table.released.wait(guard);
    }
    // Claimed before waiting on other processes, so this process's other threads wait here.
    table.held[path] = HeldLock{UniqueFd(), self, 1};
  }
  auto fail = [&](const std::string& text) -> Result<FileLock> {
    releaseHold(path);
    return errorf(text);
  };
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    return fail(osErrorText("open", path, errno));
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return fail(osErrorText("lock", path, errno));
    }
  }
  std::lock_guard guard(table.mutex);
  table.held[path].fd = std::move(fd);
  return FileLock(path);
}

}  // namespace vorlik
