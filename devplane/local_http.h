#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/errors.h"

namespace vorlik::devplane {

// One exchange with an HTTP server on this machine: the Docker Engine on its Unix socket, or a
// replica on a loopback port. No proxy from the environment is ever used.
struct LocalRequest {
  std::string method = "GET";
  // The path with its query, as sent.
  std::string target{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string_view body{};
  // Whole-exchange limit; zero means none.
  std::chrono::milliseconds timeout{0};
  // Takes the answer's body as it arrives; false ends the exchange (a transport error). Unset:
  // the body is collected into the answer.
  std::function<bool(std::string_view)> onData{};
  // Asked while the exchange waits; true abandons it.
  std::function<bool()> abandoned{};
};

struct LocalResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Where a local server listens.
struct LocalServer {
  // A Unix socket path; empty for a loopback TCP port.
  std::string socketPath;
  int port = 0;
};

// Sends `req` to `server`; a transport failure (refused, cut short, timed out, abandoned) is an
// error saying so.
Result<LocalResponse> exchangeLocal(const LocalServer& server, const LocalRequest& req);

}  // namespace vorlik::devplane
