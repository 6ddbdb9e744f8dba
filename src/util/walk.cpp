#include "util/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "util/fs.h"

namespace vorlik {
namespace {

class walker {
 public:
  explicit walker(const std::function<walkAction(const walkEntry&)>& visit) : visit_(visit) {}

  // Walks the directory open on `fd` (taking ownership of it); `self` is the
  // directory's own entry, used to report a failed read. False once stopped.
  bool walkDir(int fd, walkEntry self) {
    // Names go into one buffer per directory: no allocation per entry.
    std::string names;
    struct item {
      uint32_t off;
      uint32_t len;
    };
    std::vector<item> items;
    auto add = [&](const char* n) {
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) {
        return;
      }
      size_t len = std::strlen(n);
      items.push_back({static_cast<uint32_t>(names.size()), static_cast<uint32_t>(len)});
      names.append(n, len + 1);
    };
#ifdef __linux__
    // Reading the entries straight off the descriptor spares the checks
    // fdopendir makes on it; this loop runs once per directory of the tree.
    // One buffer serves every level: a directory is read whole before the walk descends.
    char* buf = reinterpret_cast<char*>(dents_.data());
    for (;;) {
      ssize_t n = ::getdents64(fd, buf, dents_.size() * sizeof(dents_[0]));
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        int e = errno;
        ::close(fd);
        return report(self, e, "read");
      }
      if (n == 0) {
        break;
      }
      for (ssize_t at = 0; at < n;) {
        auto* de = reinterpret_cast<struct dirent64*>(buf + at);
        add(de->d_name);
        at += de->d_reclen;
      }
    }
    const int dfd = fd;
#else
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      int e = errno;
      ::close(fd);
      return report(self, e, "open");
    }
    for (;;) {
      errno = 0;
      struct dirent* de = ::readdir(dir);
      if (de == nullptr) {
        if (errno != 0) {
          int e = errno;
          ::closedir(dir);
          return report(self, e, "read");
        }
        break;
      }
      add(de->d_name);
    }
    const int dfd = ::dirfd(dir);
#endif
    const char* base = names.data();
    std::sort(items.begin(), items.end(), [base](const item& a, const item& b) {
      return std::strcmp(base + a.off, base + b.off) < 0;
    });

    const size_t prefix = path_.size();
    bool going = true;
    for (const item& it : items) {
      const char* name = base + it.off;
      path_.resize(prefix);
      if (prefix > 0) {
        path_.push_back('/');
      }
      path_.append(name, it.len);
      walkEntry e;
      e.path = path_;
      e.name = std::string_view(path_).substr(path_.size() - it.len);
      e.dirFd = dfd;
      struct stat st;
      if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (!report(e, errno, "lstat")) {
          going = false;
          break;
        }
        continue;
      }
      e.st = &st;
      walkAction act = visit_(e);
      if (act == walkAction::Stop) {
        going = false;
        break;
      }
      if (act == walkAction::SkipDir || !S_ISDIR(st.st_mode)) {
        continue;
      }
      // O_NOFOLLOW: an entry swapped for a link since the lstat fails rather than being followed.
      int child = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (!report(e, errno, "open")) {
          going = false;
          break;
        }
        continue;
      }
      if (!walkDir(child, e)) {
        going = false;
        break;
      }
    }
#ifdef __linux__
    ::close(fd);
#else
    ::closedir(dir);
#endif
    path_.resize(prefix);
    return going;
  }

  // Hands a failure to the callback; false when it stops the walk.
  bool report(walkEntry e, int err, const char* op) {
    e.err = err;
    e.op = op;
    return visit_(e) != walkAction::Stop;
  }

 private:
  const std::function<walkAction(const walkEntry&)>& visit_;
  std::string path_;
#ifdef __linux__
  std::vector<struct dirent64> dents_ =
      std::vector<struct dirent64>(32768 / sizeof(struct dirent64));
#endif
};

}  // namespace

bool walkTree(const std::string& root, const std::function<walkAction(const walkEntry&)>& visit) {
  walker w(visit);
  walkEntry self;
  self.dirFd = AT_FDCWD;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return w.report(self, errno, "open");
  }
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    self.st = &st;
  }
  return w.walkDir(fd, self);
}

std::string walkErrorText(const std::string& root, const walkEntry& e) {
  std::string full = root;
  if (!e.path.empty()) {
    if (full.empty() || full.back() != '/') {
      full.push_back('/');
    }
    full.append(e.path);
  }
  return osErrorText(e.op, full, e.err);
}

}  // namespace vorlik
