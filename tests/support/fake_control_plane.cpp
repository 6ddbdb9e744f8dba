/*
 * Runs a small HTTP/1.1 server on a free loopback port for tests. An acceptor thread takes each
 * connection and gives it a worker thread of its own, which parses requests, records them and
 * answers from the route scripted for that method and path. A route holds either a list of replies
 * or a handler, and a reply can be delayed, cut short, hung up on, reset or sent as raw bytes. All
 * shared state sits behind one mutex, and a condition variable wakes waiters when a request is
 * recorded or the server stops. The destructor writes an eventfd that ends every poll, joins every
 * thread, then reports scripted routes left unused; UnansweredListener instead fills a listen
 * queue that nobody accepts from.
 */
#include "support/fake_control_plane.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

// The server is a small HTTP/1.1 loop of its own rather than httplib::Server: httplib 0.11 answers
// 400 to any method outside its fixed list before a handler (pre-routing included) can see it,
// waits for the end of the stream on a POST without Content-Length, and drops the bodies of GET
// requests. A fake has to take whatever the program sends.

namespace vorlik::test {
namespace {

// Bounds how much one request line, header line or chunk-size line may buffer before the
// connection is given up: 1 << 20 bytes is 1 MiB.
constexpr size_t kMaxHeaderBytes = 1 << 20;

// Compares ASCII letters without regard to case, as HTTP header names and tokens need; adding 32
// maps 'A' (65) to 'a' (97). Strings of different lengths are never equal.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Strips the spaces and tabs HTTP allows around a header value, so " \tjson " becomes "json"; a
// value made only of whitespace becomes an empty string.
std::string trimOws(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) {
    return "";
  }
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

const char* reasonPhrase(int status) {
  static const std::map<int, const char*> phrases = {
      {100, "Continue"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Request Entity Too Large"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  // A status that is not listed still gets a well-formed status line, with the word Status, so a
  // test can send any code it likes.
  auto it = phrases.find(status);
  return it == phrases.end() ? "Status" : it->second;
}

// Sends all of `data`; false when the peer is gone.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may write only part of the data, so the loop drops what went out and sends the rest;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would kill
    // the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Buffered reads from one connection that give up when the server stops.
class Connection {
 public:
  // `record` receives every byte read, as it arrives.
  Connection(int fd, int wakeFd, std::function<void(std::string_view)> record)
      : fd_(fd), wakeFd_(wakeFd), record_(std::move(record)) {}

  // Reads until the buffer holds `pattern`; returns its offset, or npos on end/stop/overflow.
  size_t readUntil(std::string_view pattern, size_t limit) {
    size_t from = 0;
    for (;;) {
      size_t at = buf_.find(pattern, from);
      if (at != std::string::npos) {
        return at;
      }
      // The limit is checked only after a failed search, so the buffer may pass it by up to one
      // read of 64 KiB before the connection is dropped.
      if (buf_.size() > limit) {
        return std::string::npos;
      }
      // The next search covers the new bytes plus pattern.size()-1 old ones, so a pattern split
      // across two reads is still found: with 10 bytes buffered and the pattern "\r\n", it starts
      // at offset 9.
      from = buf_.size() >= pattern.size() ? buf_.size() - pattern.size() + 1 : 0;
      if (!fill()) {
        return std::string::npos;
      }
    }
  }

  // Reads until the buffer holds at least `n` bytes.
  bool readAtLeast(size_t n) {
    // Bytes beyond n stay buffered for the next request, which is how a second request on a
    // kept-alive connection is read.
    while (buf_.size() < n) {
      if (!fill()) {
        return false;
      }
    }
    return true;
  }

  // Removes and returns the first `n` buffered bytes.
  std::string take(size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // Reads one CRLF-terminated line (without the CRLF).
  std::optional<std::string> line() {
    // A line longer than kMaxHeaderBytes, a closed peer or a stopping server all end the request
    // with no line.
    size_t at = readUntil("\r\n", kMaxHeaderBytes);
    if (at == std::string::npos) {
      return std::nullopt;
    }
    std::string l = take(at);
    // The CRLF is taken after the line so that the buffer starts at the next line.
    take(2);
    return l;
  }

  int fd() const { return fd_; }

 private:
  bool fill() {
    // Waits on the socket and on the wake eventfd with no timeout; nothing here reads the eventfd,
    // so once the destructor writes it, every later fill returns false at once.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r < 0 || (fds[1].revents & POLLIN) != 0) {
        return false;
      }
      break;
    }
    // Each call appends at most one recv of 64 KiB, and record sees the same bytes, so the raw log
    // holds exactly what arrived whether it parsed or not.
    char chunk[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      // recv returns 0 when the peer has closed; that and any error end the connection.
      if (n <= 0) {
        return false;
      }
      buf_.append(chunk, static_cast<size_t>(n));
      record_(std::string_view(chunk, static_cast<size_t>(n)));
      return true;
    }
  }

  int fd_;
  int wakeFd_;
  std::function<void(std::string_view)> record_;
  std::string buf_;
};

// Scripted answers for one method and path: next counts replies given, calls counts handler calls,
// and asked says whether leaving them unused fails the test.
struct Route {
  std::vector<Reply> replies;
  size_t next = 0;
  Handler fn;
  Asked asked = Asked::Always;
  size_t calls = 0;

  // What is left unasked of a route a test insists on; empty when nothing is.
  std::string unused(const std::pair<std::string, std::string>& key) const {
    if (asked == Asked::Maybe) {
      return "";
    }
    // A handler counts as used after one call, a reply list only once every reply has gone out:
    // three replies with next at 2 yield "GET /x (2 of 3 replies given)".
    size_t scripted = fn ? 1 : replies.size();
    size_t given = fn ? calls : next;
    if (given >= scripted) {
      return "";
    }
    return key.first + " " + key.second + " (" + std::to_string(given) + " of " +
           std::to_string(scripted) + (fn ? " handler calls)" : " replies given)");
  }
};

}  // namespace

Reply Reply::text(int status, std::string body) {
  Reply r{status, std::move(body)};
  r.contentType = "text/plain; charset=utf-8";
  return r;
}

// Leaves the wrapped reply as it is and only sets how long serve waits before sending it.
Reply Reply::delayed(std::chrono::milliseconds d, Reply r) {
  r.delay = d;
  return r;
}

// sent is how many body bytes go out; serve still announces the full Content-Length and closes
// afterwards, so the client sees a short body.
Reply Reply::truncated(int status, std::string body, size_t sent) {
  Reply r{status, std::move(body)};
  r.cutAfter = sent;
  return r;
}

// A default reply marked hangUp, which makes serve close the connection without sending a byte.
Reply Reply::noAnswer() {
  Reply r;
  r.hangUp = true;
  return r;
}

// These bytes go out as they are, with no status line or headers added, and the connection closes
// after them.
Reply Reply::rawBytes(std::string bytes) {
  Reply r;
  r.raw = std::move(bytes);
  return r;
}

// Returns the first header with that name in any case, or an empty string, so a missing header and
// an empty one look alike here; hasHeader tells them apart.
std::string Received::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) {
      return v;
    }
  }
  return "";
}

bool Received::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalFold(h.first, name); });
}

vorlik::Json Received::jsonBody() const {
  auto v = parseJson(body);
  // A body that does not parse gives a discarded Json value.
  return v ? *v : vorlik::Json(vorlik::Json::value_t::discarded);
}

struct FakeControlPlane::State {
  int listenFd = -1;
  int wakeFd = -1;
  int port = 0;
  std::thread acceptor;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  bool stopping = false;
  // Keyed by method and exact path; the query string is not part of the key.
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<Received> received;
  // One entry per accepted connection, in accept order, holding every byte read from it.
  std::vector<std::string> raw;
  std::vector<std::thread> workers;
  // Sockets of connections still being served, so that the destructor can shut them down.
  std::set<int> open;

  void acceptLoop();
  void serve(int fd, size_t index);
  std::optional<Received> readRequest(Connection& c);
  Reply answer(const Received& r);
  bool waitDelay(std::chrono::milliseconds d);
  void replace(std::pair<std::string, std::string> key, Route route);
};

void FakeControlPlane::State::acceptLoop() {
  pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    // The wake eventfd ends the loop; a failed accept only waits for the next connection.
    if (r < 0 || (fds[1].revents & POLLIN) != 0) {
      return;
    }
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    std::lock_guard lock(mu);
    // A connection accepted after the destructor set stopping is closed at once instead of getting
    // a worker.
    if (stopping) {
      ::close(fd);
      return;
    }
    open.insert(fd);
    raw.emplace_back();
    // The index is fixed now, so the worker appends to its own raw entry while later connections
    // push new ones.
    workers.emplace_back([this, fd, index = raw.size() - 1] { serve(fd, index); });
  }
}

std::optional<Received> FakeControlPlane::State::readRequest(Connection& c) {
  std::optional<std::string> requestLine;
  // Blank lines before a request line are allowed.
  do {
    requestLine = c.line();
    if (!requestLine) {
      return std::nullopt;
    }
  } while (requestLine->empty());

  Received r;
  size_t sp1 = requestLine->find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : requestLine->find(' ', sp1 + 1);
  // The request line needs two spaces, for method, target and version; with fewer, the connection
  // ends. "GET /a?b=1 HTTP/1.1" gives path /a and query b=1.
  if (sp2 == std::string::npos) {
    return std::nullopt;
  }
  r.method = requestLine->substr(0, sp1);
  r.target = requestLine->substr(sp1 + 1, sp2 - sp1 - 1);
  std::string version = requestLine->substr(sp2 + 1);
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  r.query = q == std::string::npos ? "" : r.target.substr(q + 1);

  for (;;) {
    auto l = c.line();
    if (!l) {
      return std::nullopt;
    }
    if (l->empty()) {
      break;
    }
    size_t colon = l->find(':');
    if (colon == std::string::npos) {
      return std::nullopt;
    }
    r.headers.emplace_back(l->substr(0, colon), trimOws(std::string_view(*l).substr(colon + 1)));
  }
  // The added Connection: close header lets serve close after answering, as HTTP/1.0 expects, when
  // no other Connection header comes first.
  if (version == "HTTP/1.0" && !equalFold(r.header("connection"), "keep-alive")) {
    r.headers.emplace_back("Connection", "close");
  }

  // A client that waits for 100 Continue before sending its body gets it at once, because every
  // body is accepted.
  if (equalFold(r.header("expect"), "100-continue")) {
    if (!sendAll(c.fd(), "HTTP/1.1 100 Continue\r\n\r\n")) {
      return std::nullopt;
    }
  }

  // Chunks are joined into one body. Each chunk is a hex size line, then that many bytes and a
  // CRLF, so "1a" reads 26 bytes. A size of 0, which is also what strtoul gives for a line that is
  // not hex, ends the body.
  if (r.header("transfer-encoding").find("chunked") != std::string::npos) {
    for (;;) {
      auto sizeLine = c.line();
      if (!sizeLine) {
        return std::nullopt;
      }
      size_t size = std::strtoul(sizeLine->c_str(), nullptr, 16);
      if (size == 0) {
        // Trailer lines up to the empty line.
        for (;;) {
          auto t = c.line();
          if (!t) {
            return std::nullopt;
          }
          if (t->empty()) {
            break;
          }
        }
        break;
      }
      if (!c.readAtLeast(size + 2)) {
        return std::nullopt;
      }
      r.body += c.take(size);
      // The two bytes after the chunk data are its CRLF and are dropped unchecked.
      c.take(2);
    }
  } else if (r.hasHeader("content-length")) {
    // With neither header the body stays empty and unread; a Content-Length that does not parse
    // counts as 0.
    size_t n = std::strtoul(r.header("content-length").c_str(), nullptr, 10);
    if (!c.readAtLeast(n)) {
      return std::nullopt;
    }
    r.body = c.take(n);
  }
  return r;
}

Reply FakeControlPlane::State::answer(const Received& r) {
  Handler fn;
  {
    std::lock_guard lock(mu);
    // An unscripted method and path, or a route with an empty reply list, gets a JSON 404.
    auto it = routes.find({r.method, r.path});
    if (it == routes.end()) {
      return Reply{404, R"({"error":"not found"})"};
    }
    Route& route = it->second;
    if (!route.fn) {
      if (route.replies.empty()) {
        return Reply{404, R"({"error":"not found"})"};
      }
      // Replies go out in order and the last one repeats: with two replies, the third and later
      // requests get the second, while next keeps counting so that unused() sees the list as
      // given.
      size_t i = std::min(route.next, route.replies.size() - 1);
      ++route.next;
      return route.replies[i];
    }
    ++route.calls;
    fn = route.fn;
  }
  // Outside the lock, so a handler may read the recorded requests.
  try {
    return fn(r);
  } catch (const std::exception& e) {
    OrderedJson body = {{"error", std::string("fake handler threw: ") + e.what()}};
    return Reply{500, encodeJson(body)};
  }
}

bool FakeControlPlane::State::waitDelay(std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  // Sleeps for d but wakes early when the server stops; returns true when the whole delay passed
  // and false on a stop.
  return !changed.wait_for(lock, d, [this] { return stopping; });
}

void FakeControlPlane::State::serve(int fd, size_t index) {
  // Bytes are recorded under the lock as they are read, before parsing, so even a malformed
  // request shows up in rawConnections().
  Connection c(fd, wakeFd, [this, index](std::string_view bytes) {
    std::lock_guard lock(mu);
    raw[index].append(bytes);
  });
  bool reset = false;
  for (;;) {
    auto req = readRequest(c);
    if (!req) {
      break;
    }
    {
      std::lock_guard lock(mu);
      received.push_back(*req);
    }
    // Wakes waitFor callers after each recorded request, before it is answered.
    changed.notify_all();

    Reply reply = answer(*req);
    // A stop during the delay ends the connection without sending the reply.
    if (reply.delay.count() > 0 && !waitDelay(reply.delay)) {
      break;
    }
    // reset is kept from the last reply answered, so that after the loop the socket closes with
    // RST rather than a clean shutdown.
    reset = reply.reset;
    if (reply.hangUp) {
      break;
    }
    if (reply.raw) {
      if (sendAll(fd, *reply.raw) && reply.holdOpen.count() > 0) {
        waitDelay(reply.holdOpen);
      }
      break;
    }
    // 1xx, 204 and 304 answers carry no body and no Content-Length; a HEAD answer keeps the
    // Content-Length of the body it leaves out.
    bool noBody =
        (reply.status >= 100 && reply.status < 200) || reply.status == 204 || reply.status == 304;
    bool head = req->method == "HEAD";
    // A reply that is cut short always closes, so the client is not left waiting for the bytes it
    // was promised under Content-Length.
    bool close = equalFold(req->header("connection"), "close") || reply.cutAfter.has_value();

    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    if (!reply.contentType.empty()) {
      out += "Content-Type: " + reply.contentType + "\r\n";
    }
    if (!noBody) {
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    for (const auto& [k, v] : reply.headers) {
      out += k + ": " + v + "\r\n";
    }
    if (close) {
      out += "Connection: close\r\n";
    }
    out += "\r\n";
    if (!noBody && !head) {
      out += reply.cutAfter ? reply.body.substr(0, *reply.cutAfter) : reply.body;
    }
    if (!sendAll(fd, out)) {
      break;
    }
    // holdOpen keeps the connection open for that long after the reply; a stop during it ends the
    // connection at once.
    if (reply.holdOpen.count() > 0 && !waitDelay(reply.holdOpen)) {
      break;
    }
    // Otherwise the loop reads the next request on the same kept-alive connection.
    if (close || reset) {
      break;
    }
  }
  {
    // fd leaves open before it is closed, so the destructor never shuts down a descriptor number
    // the system may already have given to something else.
    std::lock_guard lock(mu);
    open.erase(fd);
  }
  if (reset) {
    // A zero linger makes close() send RST at once.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    ::shutdown(fd, SHUT_RDWR);
  }
  ::close(fd);
}

FakeControlPlane::FakeControlPlane() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listenFd < 0) {
    throw std::runtime_error(std::string("fake control plane: socket: ") + std::strerror(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system pick a free loopback port, which getsockname then reads back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listenFd, 128) != 0 ||
      ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(s.listenFd);
    throw std::runtime_error(std::string("fake control plane: listen: ") + std::strerror(e));
  }
  s.port = ntohs(addr.sin_port);
  // Starts at zero and is written only by the destructor; once written, it stays readable for
  // every poll in the acceptor and the workers.
  s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wakeFd < 0) {
    int e = errno;
    ::close(s.listenFd);
    throw std::runtime_error(std::string("fake control plane: eventfd: ") + std::strerror(e));
  }
  // The socket listens already, so connections queue from here on even before the first accept.
  s.acceptor = std::thread([&s] { s.acceptLoop(); });
}

FakeControlPlane::~FakeControlPlane() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    // stopping is set under the lock before the notify, so a worker in waitDelay cannot miss it.
    s.stopping = true;
  }
  s.changed.notify_all();
  uint64_t one = 1;
  // Writing 1 to the eventfd wakes the acceptor's poll and every worker's.
  [[maybe_unused]] ssize_t n = ::write(s.wakeFd, &one, sizeof one);
  // The acceptor is joined before the workers are taken, so no worker can be added after the swap.
  s.acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(s.mu);
    // Unblocks a worker stuck sending to a client that does not read.
    for (int fd : s.open) {
      ::shutdown(fd, SHUT_RDWR);
    }
    workers.swap(s.workers);
  }
  // Workers are joined outside the lock, because each one takes it to record bytes and to leave
  // open.
  for (auto& t : workers) {
    t.join();
  }
  ::close(s.listenFd);
  ::close(s.wakeFd);
  // A test that scripts an answer it never gets asked for did not test what it meant to.
  for (const std::string& what : unusedRoutes()) {
    ADD_FAILURE() << "scripted " << what << " was never asked for (by the end of the test)";
  }
}

int FakeControlPlane::port() const {
  return state_->port;
}

std::string FakeControlPlane::url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

void FakeControlPlane::State::replace(std::pair<std::string, std::string> key, Route route) {
  std::string unused;
  {
    std::lock_guard lock(mu);
    // The old route is checked before it is overwritten: one still owed answers becomes a test
    // failure, and the new script starts with fresh counters.
    Route& slot = routes[key];
    unused = slot.unused(key);
    slot = std::move(route);
  }
  if (!unused.empty()) {
    ADD_FAILURE() << "scripted " << unused << " was never asked for (replaced by a new script)";
  }
}

void FakeControlPlane::route(std::string method, std::string path, std::vector<Reply> replies,
                             Asked asked) {
  // Scripts replies for an exact method and path; with Asked::Maybe, leaving them unused is no
  // failure.
  Route r;
  r.replies = std::move(replies);
  r.asked = asked;
  state_->replace({std::move(method), std::move(path)}, std::move(r));
}

void FakeControlPlane::handle(std::string method, std::string path, Handler fn, Asked asked) {
  // Like route, except that fn builds each answer from the received request, and one call counts
  // as using it.
  Route r;
  r.fn = std::move(fn);
  r.asked = asked;
  state_->replace({std::move(method), std::move(path)}, std::move(r));
}

std::vector<std::string> FakeControlPlane::unusedRoutes() const {
  // Lists every route still owed answers, in method-then-path order, because routes is a map.
  std::vector<std::string> out;
  std::lock_guard lock(state_->mu);
  for (const auto& [key, route] : state_->routes) {
    if (std::string what = route.unused(key); !what.empty()) {
      out.push_back(std::move(what));
    }
  }
  return out;
}

std::vector<Received> FakeControlPlane::requests() const {
  // Returns a copy taken under the lock, so the caller can read it while workers go on recording.
  std::lock_guard lock(state_->mu);
  return state_->received;
}

std::vector<Received> FakeControlPlane::requestsTo(std::string_view method,
                                                   std::string_view path) const {
  std::vector<Received> out;
  std::lock_guard lock(state_->mu);
  for (const auto& r : state_->received) {
    if (r.method == method && r.path == path) {
      out.push_back(r);
    }
  }
  return out;
}

std::vector<std::string> FakeControlPlane::rawConnections() const {
  std::lock_guard lock(state_->mu);
  // One string per accepted connection, in accept order, including bytes that never made a full
  // request.
  return state_->raw;
}

void FakeControlPlane::clearRequests() {
  // Clears only the recorded requests; routes keep their counters and the raw bytes stay.
  std::lock_guard lock(state_->mu);
  state_->received.clear();
}

bool FakeControlPlane::waitFor(std::string_view method, std::string_view path, size_t count,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // Counts matching requests recorded since the last clearRequests and wakes on each new one;
  // returns false when fewer than count arrive within timeout.
  return state_->changed.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(
               state_->received.begin(), state_->received.end(),
               [&](const Received& r) { return r.method == method && r.path == path; })) >= count;
  });
}

int FakeControlPlane::unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error(std::string("unusedPort: socket: ") + std::strerror(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // With no port set, bind picks a free loopback port, which getsockname reads back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    throw std::runtime_error(std::string("unusedPort: bind: ") + std::strerror(e));
  }
  // Bound but never listening, then closed: the port is free and nothing accepts on it.
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace vorlik::test

namespace vorlik::test {

UnansweredListener::UnansweredListener() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // A backlog of 0 makes the accept queue as short as the system allows, so a few connects are
  // enough to fill it.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 0) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(std::string("unanswered listener: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  // Connect until one attempt hangs: from then on the queue is full and nobody drains it.
  for (int i = 0; i < 16; ++i) {
    // Non-blocking sockets make a connect that cannot complete report EINPROGRESS instead of
    // blocking this thread.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    fillers_.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    // A connect that fails outright, or is still pending after 500 ms, ends the constructor, and
    // the filler sockets stay open to hold the queue full.
    if (errno != EINPROGRESS || ::poll(&p, 1, 500) == 0) {
      return;
    }
  }
  // Sixteen connects that all completed at once mean the queue never filled, so the listener
  // cannot provide a connect that hangs.
  throw std::runtime_error("unanswered listener: the accept queue never filled");
}

UnansweredListener::~UnansweredListener() {
  for (int fd : fillers_) {
    ::close(fd);
  }
  ::close(listenFd_);
}

std::string UnansweredListener::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace vorlik::test
