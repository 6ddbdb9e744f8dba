#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace vorlik::devplane {

// How long a client may take over one request before its connection is closed.
struct ConnectionLimits {
  // From the first byte of a request (or the connection's start) to the end of its head.
  std::chrono::milliseconds head{10000};
  // Bytes per second a body must arrive at, on average, once the head is in.
  size_t minBodyRate = 1024;
  // How long a connection may sit idle before or between requests.
  std::chrono::milliseconds idle{5000};
  // Connections served at once.
  size_t workers = 32;
};

// An HTTP server whose clients have to keep moving: a head that is not complete in time or a
// body that trickles in slower than the minimum rate ends the connection, so slow or idle
// clients cannot hold every worker.
class GuardedServer final : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits);

  // Closes the connection of the request being answered on this thread once the answer is sent;
  // for answers given before the body was read, whose rest must not be taken for a request.
  static void closeAfterAnswer();

 private:
  bool process_and_close_socket(socket_t sock) override;

  ConnectionLimits limits_;
};

}  // namespace vorlik::devplane
