#include "support/temp_dir.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "util/unique_fd.h"

namespace vorlik::test {
namespace {

[[noreturn]] void throwErrno(const std::string& what, int err = errno) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

int makeWritable(const char* path, const struct stat* st, int type, FTW*) {
  if (type == FTW_D || type == FTW_DNR) {
    ::chmod(path, (st->st_mode & 07777) | S_IRWXU);
  }
  return 0;
}

}  // namespace

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vorlik-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throwErrno("mkdtemp " + tmpl);
  }
  char real[PATH_MAX];
  path_ = ::realpath(tmpl.c_str(), real) != nullptr ? real : tmpl;
}

TempDir::~TempDir() {
  // Pre-order, so each folder is opened up before its entries are visited.
  ::nftw(path_.c_str(), makeWritable, 16, FTW_PHYS);
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view rel) const {
  return path_ + "/" + std::string(rel);
}

void TempDir::write(std::string_view rel, std::string_view data, mode_t mode) const {
  std::string p = file(rel);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) {
    throwErrno("open " + p);
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwErrno("write " + p);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // The mode exactly as asked, whatever the umask.
  if (::fchmod(fd.get(), mode) != 0) {
    throwErrno("chmod " + p);
  }
}

// Read with the standard library, not the program's own reader, so a file-content check never
// shares the code it checks.
std::string TempDir::read(std::string_view rel) const {
  std::string p = file(rel);
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    throwErrno("open " + p);
  }
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    throwErrno("read " + p);
  }
  return data;
}

bool TempDir::exists(std::string_view rel) const {
  struct stat st;
  return ::lstat(file(rel).c_str(), &st) == 0;
}

mode_t TempDir::mode(std::string_view rel) const {
  struct stat st;
  if (::stat(file(rel).c_str(), &st) != 0) {
    return 0;
  }
  return st.st_mode & 0777;
}

}  // namespace vorlik::test
