#pragma once

// A fake control plane for end-to-end tests: an HTTP/1.1 server on 127.0.0.1 with a port of the
// system's choosing, whose answers each test scripts and whose received requests each test reads.
//
//   FakeControlPlane fake;                                    // listening on return
//   fake.route("GET", "/api/v1/apps", {Reply{200, R"({"apps":[]})"}});
//   fake.route("POST", "/api/v1/apps", {Reply{500, R"({"error":"busy"})"}, Reply{201, "{}"}});
//   fake.handle("PURGE", "/cache", [](const Received& r) { return Reply{200, r.body}; });
//   sandbox.setEnv("VORLIK_API_URL", fake.url());
//   ... run the program ...
//   auto sent = fake.requestsTo("POST", "/api/v1/apps");
//   ASSERT_EQ(sent.size(), 2u);
//   EXPECT_EQ(sent[0].header("authorization"), "Bearer tok");
//   EXPECT_EQ(sent[0].jsonBody()["name"], "web");
//
// Routes match the method word exactly and the path without its query string. A route's replies
// are given in turn and the last one repeats. A scripted reply or handler that is never asked for
// fails the test when the fake goes away (or when its route is replaced), so a test cannot pass
// without exercising what it scripts; a route a test scripts for a request that only sometimes
// comes is marked Asked::Maybe. Unrouted requests get 404 {"error":"not found"} and
// are recorded like any other. Any method word is accepted (PURGE, FOO), bodies are read for every
// method (Content-Length or chunked), and "Expect: 100-continue" is honoured.
//
// Misbehaviour: Reply::truncated (announces the whole body, sends part of it, closes),
// Reply::delayed, Reply::noAnswer (closes without answering), Reply::rawBytes (any bytes at all,
// such as a broken chunked body), Reply::reset (close with RST), Reply::holdOpen (silence after
// the answer), unusedPort() (connections refused), UnansweredListener (connections never complete).
// rawConnections() gives the exact bytes each connection carried.
//
// Handlers run on server threads; every member function may be called from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace vorlik::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One scripted answer.
struct Reply {
  int status = 200;
  std::string body{};
  // Sent as Content-Type unless empty.
  std::string contentType = "application/json";
  // Extra response headers, sent as given after the standard ones.
  HeaderList headers{};
  // Waited before answering; the fake stops waiting when it shuts down.
  std::chrono::milliseconds delay{0};
  // When set: announce the whole body, send only this many bytes of it, then close.
  std::optional<size_t> cutAfter{};
  // Close the connection without sending anything.
  bool hangUp = false;
  // When set: these bytes go out verbatim in place of a built answer (status line and all), and
  // the connection closes after them.
  std::optional<std::string> raw{};
  // After the answer, keep the connection open this long before closing; the fake stops waiting
  // when it shuts down.
  std::chrono::milliseconds holdOpen{0};
  // Close with a reset (RST) instead of an orderly close.
  bool reset = false;

  // A text/plain answer.
  static Reply text(int status, std::string body);
  // `r` sent after waiting `d`.
  static Reply delayed(std::chrono::milliseconds d, Reply r);
  // Announces `body` in full (Content-Length) but sends only its first `sent` bytes, then closes.
  static Reply truncated(int status, std::string body, size_t sent);
  // Closes the connection without answering (the client sees an empty reply).
  static Reply noAnswer();
  // Sends `bytes` as they stand, then closes.
  static Reply rawBytes(std::string bytes);
};

// One request as the fake received it.
struct Received {
  std::string method;
  // Path and query as sent, such as "/api/v1/apps?limit=5".
  std::string target;
  // The target without its query string.
  std::string path;
  // The text after "?", empty when there is none.
  std::string query;
  // Header lines in the order received, names as sent.
  HeaderList headers{};
  // The body with any chunked transfer coding removed.
  std::string body;

  // First value of header `name` (compared case-insensitively); empty when absent.
  std::string header(std::string_view name) const;
  // True when header `name` (compared case-insensitively) was sent.
  bool hasHeader(std::string_view name) const;
  // The body parsed as JSON; a discarded value when it is not JSON.
  vorlik::Json jsonBody() const;
};

// Scripted handler for one method and path.
using Handler = std::function<Reply(const Received&)>;

// Whether a test insists on a scripted route being asked for.
enum class Asked {
  Always,  // every scripted reply given at least once (a handler: called at least once)
  Maybe,   // the request may or may not come
};

// The fake server; listening from construction to destruction.
class FakeControlPlane {
 public:
  // Binds 127.0.0.1 on a free port and starts serving; connections are accepted on return.
  FakeControlPlane();
  // Stops serving: closes open connections and cuts pending delays short.
  ~FakeControlPlane();
  FakeControlPlane(const FakeControlPlane&) = delete;
  FakeControlPlane& operator=(const FakeControlPlane&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT", no trailing slash.
  std::string url() const;

  // Answers method+path with `replies` in turn, the last one repeating; replaces an earlier route.
  void route(std::string method, std::string path, std::vector<Reply> replies,
             Asked asked = Asked::Always);
  // Answers method+path with whatever `fn` returns; replaces an earlier route. An exception
  // thrown by `fn` becomes a 500 answer whose body names it.
  void handle(std::string method, std::string path, Handler fn, Asked asked = Asked::Always);

  // "METHOD path (n of m replies given)" for every Asked::Always route not fully used so far.
  std::vector<std::string> unusedRoutes() const;

  // Copies of every request received so far, in order of arrival.
  std::vector<Received> requests() const;
  // The received requests with this method and path (query ignored), in order.
  std::vector<Received> requestsTo(std::string_view method, std::string_view path) const;
  // Every byte received, one string per connection in the order the connections were accepted.
  std::vector<std::string> rawConnections() const;
  // Forgets the requests received so far (routes and their positions stay).
  void clearRequests();
  // Waits until `count` requests with this method and path have arrived; false on timeout.
  bool waitFor(std::string_view method, std::string_view path, size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // A loopback port on which nothing listens: connecting to it is refused.
  static int unusedPort();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A loopback port whose accept queue is full and never drained: the kernel drops further
// connection attempts, so a client's connect neither completes nor fails until it gives up.
class UnansweredListener {
 public:
  UnansweredListener();
  ~UnansweredListener();
  UnansweredListener(const UnansweredListener&) = delete;
  UnansweredListener& operator=(const UnansweredListener&) = delete;

  // "http://127.0.0.1:PORT".
  std::string url() const;

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace vorlik::test
