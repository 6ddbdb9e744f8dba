/*
 * Reads the host name and fills buffers from the kernel's random source, retrying interrupted
 * reads.
 */
#include "util/machine.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "util/fs.h"

namespace vorlik {

std::string systemHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return "";
  }
  return buf;
}

Status systemRandomBytes(std::span<unsigned char> out) {
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so each round continues where the last read
  // stopped.
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error(osErrorText("read", "getrandom", errno));
    }
    got += static_cast<size_t>(n);
  }
  return std::nullopt;
}

}  // namespace vorlik
