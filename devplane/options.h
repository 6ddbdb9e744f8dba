#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "util/errors.h"

namespace vorlik::devplane {

// How one devplane process runs.
struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string dataDir;
  uint64_t maxUpload = 100ull * 1024 * 1024;
  // Pause between two lines of a build log.
  std::chrono::milliseconds buildPace{400};
  // Time from a finished build (or a redeploy) until the new replicas are ready.
  std::chrono::milliseconds rolloutDelay{2000};
  // Time a client has for a request's head; its body must then keep arriving at a minimum rate.
  std::chrono::milliseconds requestTimeout{10000};
};

// Splits "host:port" and refuses every host that is not a loopback address (127.0.0.0/8,
// ::1 or localhost, which binds 127.0.0.1). Port 0 asks the system for a free one.
Status parseListenAddress(const std::string& addr, Options& out);

// The largest byte count a flag takes: far above any upload, far below where sums of sizes wrap.
inline constexpr uint64_t kMaxByteSize = uint64_t{1} << 40;

// A byte count such as "1048576", "512K", "100M" or "2G" (powers of 1024), from 1 to
// kMaxByteSize.
std::optional<uint64_t> parseByteSize(const std::string& text);

// A duration such as "250ms", "2s" or "0" as milliseconds.
std::optional<std::chrono::milliseconds> parseMillis(const std::string& text);

// The base URL clients use for `host` and `port`, such as "http://127.0.0.1:8080".
std::string baseURL(const std::string& host, int port);

}  // namespace vorlik::devplane
