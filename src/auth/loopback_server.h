#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/errors.h"
#include "util/unique_fd.h"

namespace vorlik {

// One request as the loopback server read it.
struct LoopbackRequest {
  std::string method;
  // The request target as sent, such as "/callback?state=…".
  std::string target;
  // The target's path, percent-decoded, without the query.
  std::string path;
  // The query pairs in order, decoded as a form.
  std::vector<std::pair<std::string, std::string>> query;

  // The first value of query key `key`; nullopt when absent.
  std::optional<std::string> queryValue(std::string_view key) const;
};

// What a handler answers. The server adds Content-Length and Connection: close.
struct LoopbackAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
  // Runs once the whole answer has been sent to the client (or sending failed).
  std::function<void()> afterSent;
};

using LoopbackHandler = std::function<LoopbackAnswer(const LoopbackRequest&)>;

// Protection against slow or hostile local clients.
struct LoopbackLimits {
  // Request line plus headers; a longer head is answered 431.
  size_t maxHeadBytes = size_t{16} * 1024;
  // Whole time allowed to send the request head, and again to read the answer.
  std::chrono::milliseconds ioTimeout{10000};
  // Connections served at once; more are closed at once.
  size_t maxConnections = 32;
};

// A small HTTP/1.1 server on 127.0.0.1 for one browser hand-off: one request per connection,
// routing by exact path, each connection on its own thread.
class LoopbackServer {
 public:
  // Listens on 127.0.0.1 with a port the system picks; the error says why it could not.
  static Result<std::unique_ptr<LoopbackServer>> listen(LoopbackLimits limits = {});
  // Shuts down with a 2-second grace when still serving, then closes the listener.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The port the system assigned.
  int port() const { return port_; }
  // Answers requests for exactly `path` with `h`; set up before serve().
  void route(std::string path, LoopbackHandler h);
  // Answers every other path; without one, such requests get a plain 404.
  void fallback(LoopbackHandler h);
  // Starts accepting in the background.
  void serve();
  // Stops accepting and closes idle connections at once; requests in progress get up to
  // `grace` to finish, then are cut off. Returns when every connection thread has ended.
  void shutdown(std::chrono::milliseconds grace);

 private:
  struct State;
  LoopbackServer(UniqueFd fd, int port, LoopbackLimits limits);
  void acceptLoop();
  void serveConnection(int fd);

  UniqueFd listenFd_;
  int port_;
  std::unique_ptr<State> state_;
};

// The request line and headers of one request, or the status to refuse it with.
struct RequestHead {
  std::string method;
  std::string target;
  std::string path;
  std::string rawQuery;
};
Result<RequestHead> parseRequestHead(std::string_view head);

}  // namespace vorlik
