/*
 * Small helpers: the wall-clock time in milliseconds and its UTC text form, random hex or alphabet
 * strings, HTML escaping, and removal of a directory tree. Both random helpers draw their bytes
 * through fillRandom, which loops until every requested byte is filled and throws when getrandom
 * fails for any reason other than an interrupt.
 */
#include "devplane/util.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace vorlik::devplane {
namespace {

void fillRandom(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Without a random source no token or id can be made safely; stop here.
      throw std::runtime_error("getrandom failed");
    }
    // getrandom can return fewer bytes than asked, so the offset advances and only the remainder
    // is requested again.
    got += static_cast<size_t>(r);
  }
}

}  // namespace

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string rfc3339(int64_t ms) {
  // Milliseconds are truncated to whole seconds, since the format carries no fraction.
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string randomHex(size_t n) {
  std::vector<unsigned char> bytes(n);
  fillRandom(bytes.data(), n);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string randomFrom(std::string_view alphabet, size_t n) {
  std::string out;
  // Bytes at or above limit are redrawn, so every symbol gets the same number of byte values; with
  // 10 symbols limit is 250, so bytes 250–255 are dropped and each digit keeps 25 values.
  const unsigned limit = 256 - (256 % alphabet.size());
  while (out.size() < n) {
    unsigned char b = 0;
    fillRandom(&b, 1);
    if (b < limit) {
      out += alphabet[b % alphabet.size()];
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  // The error-code overload reports failure in ec instead of throwing, and ec is then ignored.
  std::filesystem::remove_all(path, ec);
}

}  // namespace vorlik::devplane
