#include "util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT && missing != nullptr) {
      *missing = true;
      return std::string();
    }
    return errorf(osErrorText("open", path, e));
  }
  std::string data;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      int e = errno;
      ::close(fd);
      return errorf(osErrorText("read", path, e));
    }
    if (n == 0) {
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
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

Status writeFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  std::string target = followLinks(path);
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  }
  auto slash = target.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmpl =
      (slash == std::string::npos ? std::string() : dir) + "." + base + ".tmp-XXXXXX";
  // mkstemp creates the file 0600, never wider, before we set the final mode.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    return Error(osErrorText("open", path, errno));
  }
  auto failWith = [&](const char* op, int e) -> Status {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Error(osErrorText(op, path, e));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failWith("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) {
    return failWith("chmod", errno);
  }
  if (::fsync(fd) != 0) {
    return failWith("write", errno);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Error(osErrorText("write", path, e));
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Error(osErrorText("rename", path, e));
  }
  return std::nullopt;
}

}  // namespace vorlik
