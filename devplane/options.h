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
  // "auto", "docker" or "played"; auto takes the Docker Engine when it answers.
  std::string engine = "auto";
  // The Docker Engine's socket: DOCKER_HOST's unix:// path, else the usual one.
  std::string dockerSocket = "/var/run/docker.sock";
  // Each container's limits on the Docker Engine.
  uint64_t memoryLimit = 512ull * 1024 * 1024;
  double cpus = 1.0;
  // Leaves the containers running when the devplane exits.
  bool keepRunning = false;
};

// The socket path of a DOCKER_HOST value ("unix:///run/docker.sock"); nullopt for another
// scheme, empty for an empty value.
std::optional<std::string> dockerSocketOf(const std::string& dockerHost);

// A CPU count such as "1", "0.5" or "2", from 0.01 to 256.
std::optional<double> parseCpus(const std::string& text);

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
