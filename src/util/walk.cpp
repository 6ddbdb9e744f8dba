#include "util/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "util/fs.h"
#include "util/unique_fd.h"

namespace vorlik {
namespace {

class Walker {
 public:
  explicit Walker(const std::function<WalkAction(const WalkEntry&)>& visit) : visit_(visit) {}

  // Walks the directory open on `fd`; `self` is the directory's own entry, used to report a
  // failed read. False once stopped.
  bool walkDir(UniqueFd fd, const WalkEntry& self) {
    Names names;
#ifdef __linux__
    if (int e = readNames(fd.get(), names); e != 0) {
      return report(self, e, "read");
    }
    return visitAll(fd.get(), names);
#else
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) {
      return report(self, errno, "open");
    }
    std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, ::closedir);
    fd.release();
    if (int e = readNames(dir, names); e != 0) {
      return report(self, e, "read");
    }
    return visitAll(::dirfd(dir), names);
#endif
  }

  // Hands a failure to the callback; false when it stops the walk.
  bool report(WalkEntry e, int err, const char* op) {
    e.err = err;
    e.op = op;
    return visit_(e) != WalkAction::Stop;
  }

 private:
  // The names of one directory in one buffer: no allocation per entry.
  struct Item {
    uint32_t off;
    uint32_t len;
  };
  struct Names {
    std::string buf;
    std::vector<Item> items;

    void add(const char* n) {
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) {
        return;
      }
      size_t len = std::strlen(n);
      items.push_back({static_cast<uint32_t>(buf.size()), static_cast<uint32_t>(len)});
      buf.append(n, len + 1);
    }
  };

#ifdef __linux__
  // Reading the entries straight off the descriptor spares the checks fdopendir makes on it;
  // this loop runs once per directory of the tree. One buffer serves every level: a directory
  // is read whole before the walk descends. 0, or the errno of the failed read.
  int readNames(int fd, Names& names) {
    char* buf = reinterpret_cast<char*>(dents_.data());
    for (;;) {
      ssize_t n = ::getdents64(fd, buf, dents_.size() * sizeof(dents_[0]));
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return errno;
      }
      if (n == 0) {
        return 0;
      }
      for (ssize_t at = 0; at < n;) {
        auto* de = reinterpret_cast<struct dirent64*>(buf + at);
        names.add(de->d_name);
        at += de->d_reclen;
      }
    }
  }
#else
  // 0, or the errno of the failed read.
  static int readNames(DIR* dir, Names& names) {
    for (;;) {
      errno = 0;
      struct dirent* de = ::readdir(dir);
      if (de == nullptr) {
        return errno;
      }
      names.add(de->d_name);
    }
  }
#endif

  // Visits the entries of the directory open on `dfd` in byte order of their names.
  bool visitAll(int dfd, Names& names) {
    const char* base = names.buf.data();
    std::sort(names.items.begin(), names.items.end(), [base](const Item& a, const Item& b) {
      return std::strcmp(base + a.off, base + b.off) < 0;
    });
    const size_t prefix = path_.size();
    bool going = true;
    for (const Item& it : names.items) {
      if (!visitOne(dfd, base + it.off, it.len, prefix)) {
        going = false;
        break;
      }
    }
    path_.resize(prefix);
    return going;
  }

  // Visits one entry, then what lies below it; false once stopped.
  bool visitOne(int dfd, const char* name, size_t len, size_t prefix) {
    path_.resize(prefix);
    if (prefix > 0) {
      path_.push_back('/');
    }
    path_.append(name, len);
    WalkEntry e;
    e.path = path_;
    e.name = std::string_view(path_).substr(path_.size() - len);
    e.dirFd = dfd;
    struct stat st;
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return report(e, errno, "lstat");
    }
    e.st = &st;
    WalkAction act = visit_(e);
    if (act == WalkAction::Stop) {
      return false;
    }
    if (act == WalkAction::SkipDir || !S_ISDIR(st.st_mode)) {
      return true;
    }
    // O_NOFOLLOW: an entry swapped for a link since the lstat fails rather than being followed.
    UniqueFd child(::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) {
      return report(e, errno, "open");
    }
    return walkDir(std::move(child), e);
  }

  const std::function<WalkAction(const WalkEntry&)>& visit_;
  std::string path_;
#ifdef __linux__
  std::vector<struct dirent64> dents_ =
      std::vector<struct dirent64>(32768 / sizeof(struct dirent64));
#endif
};

}  // namespace

bool walkTree(const std::string& root, const std::function<WalkAction(const WalkEntry&)>& visit) {
  Walker w(visit);
  WalkEntry self;
  self.dirFd = AT_FDCWD;
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return w.report(self, errno, "open");
  }
  struct stat st;
  if (::fstat(fd.get(), &st) == 0) {
    self.st = &st;
  }
  return w.walkDir(std::move(fd), self);
}

std::string walkErrorText(const std::string& root, const WalkEntry& e) {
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
