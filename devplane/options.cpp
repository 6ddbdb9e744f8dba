/*
 * Turns the devplane's command-line and environment text into checked values: a loopback listen
 * address, byte sizes, durations, a CPU count and a Docker socket path. Each parser answers
 * nullopt or an error for any text it does not fully accept, and none of them throws on bad input.
 * baseURL is the reverse step, turning a host and port back into the URL clients use.
 */
#include "devplane/options.h"

#include <arpa/inet.h>

#include <charconv>

namespace vorlik::devplane {
namespace {

// Empty text is not all digits, so a missing number fails wherever this check is used.
bool allDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

Status parseListenAddress(const std::string& addr, Options& out) {
  std::string host;
  std::string port;
  // A bracketed host such as "[::1]:8080" gives host "::1" and port "8080".
  if (addr.starts_with("[")) {
    size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Error("bad -addr " + addr + ": want HOST:PORT");
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    // The last colon is taken, so "::1:8080" still splits into "::1" and "8080".
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) {
      return Error("bad -addr " + addr + ": want HOST:PORT");
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  // The length check runs before stoi, so a long digit string is refused instead of making stoi
  // throw out_of_range.
  if (!allDigits(port) || port.size() > 5 || std::stoi(port) > 65535) {
    return Error("bad -addr " + addr + ": the port must be a number from 0 to 65535");
  }
  bool loopback = false;
  if (host == "localhost") {
    host = "127.0.0.1";
    loopback = true;
  } else if (in_addr v4{}; inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    loopback = (ntohl(v4.s_addr) >> 24) == 127;
  } else if (in6_addr v6{}; inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  }
  if (!loopback) {
    return Error("refusing to listen on " + addr +
                 ": the devplane serves loopback addresses only (127.0.0.1, ::1, localhost)");
  }
  out.host = host;
  out.port = std::stoi(port);
  return std::nullopt;
}

std::optional<uint64_t> parseByteSize(const std::string& text) {
  if (text.empty()) {
    return std::nullopt;
  }
  uint64_t mult = 1;
  std::string digits = text;
  switch (digits.back()) {
    case 'K':
    case 'k':
      mult = 1024;
      break;
    case 'M':
    case 'm':
      mult = 1024ull * 1024;
      break;
    case 'G':
    case 'g':
      mult = 1024ull * 1024 * 1024;
      break;
    default:
      break;
  }
  if (mult != 1) {
    digits.pop_back();
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Dividing the limit avoids overflow. "1024G" is exactly kMaxByteSize and passes, while "1025G"
  // is refused. A lone suffix such as "K" leaves no digits and fails allDigits.
  if (!allDigits(digits) || ec != std::errc() || end != digits.data() + digits.size() || n == 0 ||
      n > kMaxByteSize / mult) {
    return std::nullopt;
  }
  return n * mult;
}

std::optional<std::chrono::milliseconds> parseMillis(const std::string& text) {
  std::string digits = text;
  int64_t mult = 1;
  // "ms" is tested first because "250ms" also ends in "s".
  if (digits.ends_with("ms")) {
    digits.resize(digits.size() - 2);
  } else if (digits.ends_with("s")) {
    digits.pop_back();
    mult = 1000;
  } else if (digits != "0") {
    return std::nullopt;
  }
  // At most nine digits keep the result inside int64: 999999999 s times 1000 is still in range. A
  // lone "s" leaves no digits and is refused.
  if (!allDigits(digits) || digits.size() > 9) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(std::stoll(digits) * mult);
}

std::optional<std::string> dockerSocketOf(const std::string& dockerHost) {
  constexpr std::string_view kUnix = "unix://";
  if (dockerHost.empty()) {
    // An empty value gives an empty path, not nullopt, so the caller can tell it apart from a
    // value with another scheme.
    return std::string();
  }
  if (!dockerHost.starts_with(kUnix) || dockerHost.size() == kUnix.size()) {
    return std::nullopt;
  }
  return dockerHost.substr(kUnix.size());
}

std::optional<double> parseCpus(const std::string& text) {
  double n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Written as !(n >= 0.01) so that a NaN, which fails every comparison, is refused too.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !(n >= 0.01) ||
      n > 256) {
    return std::nullopt;
  }
  return n;
}

std::string baseURL(const std::string& host, int port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "http://" + h + ":" + std::to_string(port);
}

}  // namespace vorlik::devplane
