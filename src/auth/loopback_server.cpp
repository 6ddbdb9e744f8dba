#include "auth/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "util/fs.h"
#include "util/http.h"
#include "util/text.h"
#include "util/url.h"

namespace vorlik {
namespace {

using Steady = std::chrono::steady_clock;

constexpr auto kDefaultGrace = std::chrono::seconds(2);
// After answering, what the client still sends is read and dropped for this long, so
// closing does not reset the connection before the answer arrives.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = size_t{64} * 1024;

// The characters HTTP allows in a token, used for method and header names.
bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Milliseconds left until `deadline`, at least 0.
int msLeft(Steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
  // Never negative, so a passed deadline gives poll a zero timeout, which waitReady treats as
  // expired.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until `fd` is ready for `events`, the deadline passes, or `stopFd` becomes readable.
bool waitReady(int fd, short events, int stopFd, Steady::time_point deadline) {
  for (;;) {
    int wait = msLeft(deadline);
    if (wait == 0) {
      return false;
    }
    // The stop or abort pipe is written once and never read, so it stays readable and wakes every
    // waiter at once.
    struct pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    int r = ::poll(p, 2, wait);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    // False on timeout, on a poll error other than EINTR, or when the stop descriptor fired, even
    // if `fd` is ready as well.
    if (r <= 0 || (p[1].revents & POLLIN) != 0) {
      return false;
    }
    return true;
  }
}

std::string renderAnswer(const LoopbackAnswer& a, bool withBody) {
  std::string reason(statusText(a.status));
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason + "\r\n";
  if (!a.contentType.empty()) {
    out += "Content-Type: " + a.contentType + "\r\n";
  }
  // Content-Length always gives the body's size, even when the body is left out for HEAD; an
  // answer of "ok\n" gives 3.
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  if (withBody) {
    out += a.body;
  }
  return out;
}

LoopbackAnswer plain(int status, std::string text) {
  // A newline is appended, so plain(404, "Not Found") sends a 10-byte body.
  return LoopbackAnswer{status, "text/plain; charset=utf-8", std::move(text) + "\n", nullptr};
}

bool openPipe(UniqueFd (&ends)[2]) {
  int fds[2];
  // Close-on-exec keeps both ends from leaking into processes started later.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  ends[0].reset(fds[0]);
  ends[1].reset(fds[1]);
  return true;
}

// What arrived of a request up to the blank line after its head.
struct RequestBytes {
  std::string bytes;
  size_t headEnd = std::string::npos;
  bool tooLarge = false;  // the head outgrew the limit before it ended
};

// Reads until the end of the request head; nullopt when the connection closed, the deadline
// passed or the server stopped first.
std::optional<RequestBytes> readRequestHead(int fd, const LoopbackLimits& limits, int stopFd,
                                            int abortFd) {
  // One deadline covers the whole head, not each chunk, so a client sending a byte at a time still
  // runs out of time.
  auto deadline = Steady::now() + limits.ioTimeout;
  RequestBytes r;
  while (r.headEnd == std::string::npos) {
    // Until the first byte arrives the connection is idle: shutting down closes it at once.
    if (!waitReady(fd, POLLIN, r.bytes.empty() ? stopFd : abortFd, deadline)) {
      return std::nullopt;
    }
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // EAGAIN can happen because the socket is non-blocking; the loop returns to waitReady.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n <= 0) {
      return std::nullopt;
    }
    r.bytes.append(chunk, static_cast<size_t>(n));
    // npos is the largest value, so min picks whichever terminator appears first; headEnd is where
    // the terminator starts.
    r.headEnd = std::min(r.bytes.find("\r\n\r\n"), r.bytes.find("\n\n"));
    // Example: with the 16384-byte limit, a head ending exactly at 16384 is accepted, and 16385
    // bytes with no blank line yet is marked too large.
    if ((r.headEnd == std::string::npos ? r.bytes.size() : r.headEnd) > limits.maxHeadBytes) {
      r.tooLarge = true;
      break;
    }
  }
  return r;
}

// Writes `out` whole unless the peer goes away, the time runs out or the server aborts.
void sendAll(int fd, std::string_view out, int abortFd, std::chrono::milliseconds timeout) {
  auto deadline = Steady::now() + timeout;
  size_t sent = 0;
  while (sent < out.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; send then fails and the answer is
    // dropped silently.
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      if (!waitReady(fd, POLLOUT, abortFd, deadline)) {
        return;
      }
      continue;
    }
    return;
  }
}

// Reads and drops what the client still sends for a while, so closing does not reset the
// connection before the answer arrives.
void drainBeforeClose(int fd, int stopFd) {
  auto deadline = Steady::now() + kLingerTime;
  size_t drained = 0;
  // Stops after 64 KiB, after 500 ms, when the peer closes, or at once when the server is shutting
  // down, because the stop pipe is already readable then.
  while (drained < kLingerBytes && waitReady(fd, POLLIN, stopFd, deadline)) {
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    drained += static_cast<size_t>(n);
  }
}

}  // namespace

struct LoopbackServer::State {
  LoopbackLimits limits;
  // Routes match the decoded path exactly; the fallback answers any path without a route.
  std::map<std::string, LoopbackHandler, std::less<>> routes;
  LoopbackHandler fallback;

  // Written once each: stop accepting (and drop idle connections), then cut everything off.
  UniqueFd stopPipe[2];
  UniqueFd abortPipe[2];

  std::thread acceptThread;
  bool serving = false;
  bool shutDown = false;

  std::mutex mu;
  std::condition_variable idle;
  size_t active = 0;
  struct Worker {
    std::thread thread;
    // Shared with the worker's lambda, so the accept loop can tell which threads have finished and
    // join them without blocking.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;
};

// Returns the first match in query order; later duplicates of the key are ignored.
std::optional<std::string> LoopbackRequest::queryValue(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) {
      return v;
    }
  }
  return std::nullopt;
}

namespace {

// The header lines after the request line (which ends at `eol`): each must be "name: value".
Status checkHeaderLines(std::string_view head, size_t eol) {
  // Blank lines are skipped; any other line needs a non-empty name of token characters before its
  // first colon, and the value is not checked.
  while (eol != std::string_view::npos) {
    size_t next = head.find('\n', eol + 1);
    std::string_view field =
        head.substr(eol + 1, next == std::string_view::npos ? next : next - eol - 1);
    if (!field.empty() && field.back() == '\r') {
      field.remove_suffix(1);
    }
    eol = next;
    if (field.empty()) {
      continue;
    }
    size_t colon = field.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        !std::all_of(field.begin(), field.begin() + static_cast<long>(colon), isTokenChar)) {
      return Error("malformed header line");
    }
  }
  return std::nullopt;
}

}  // namespace

Result<RequestHead> parseRequestHead(std::string_view head) {
  size_t eol = head.find('\n');
  std::string_view line = head.substr(0, eol);
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  // The request line must have exactly two spaces, as in "GET /callback?state=x HTTP/1.1".
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return errorf("malformed request line");
  }
  RequestHead h;
  h.method = std::string(line.substr(0, sp1));
  h.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  if (h.method.empty() || !std::all_of(h.method.begin(), h.method.end(), isTokenChar)) {
    return errorf("malformed method");
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    return errorf("unsupported protocol version");
  }
  for (char c : h.target) {
    // Control bytes, space and DEL anywhere in the target reject the request.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
      return errorf("malformed request target");
    }
  }
  std::string_view rest = h.target;
  // Absolute form: keep what follows the authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.starts_with(scheme)) {
      size_t slash = rest.find_first_of("/?", scheme.size());
      rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      break;
    }
  }
  if (!rest.starts_with('/')) {
    return errorf("malformed request target");
  }
  // The fragment is cut off before the query is split, so a '#' never ends up in the path or the
  // query.
  rest = rest.substr(0, rest.find('#'));
  size_t q = rest.find('?');
  auto path = percentDecode(rest.substr(0, q), false);
  if (!path) {
    return errorf("malformed escape in the path");
  }
  h.path = std::move(*path);
  if (q != std::string_view::npos) {
    h.rawQuery = std::string(rest.substr(q + 1));
  }
  // Header lines are checked last, so a bad request line is the error reported when both are bad.
  if (auto bad = checkHeaderLines(head, eol)) {
    return std::unexpected(*bad);
  }
  return h;
}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::listen(LoopbackLimits limits) {
  auto fail = [](int e) { return errorf(osErrorText("listen tcp", "127.0.0.1:0", e)); };
  // Non-blocking, so accept4 in the loop cannot block if the pending connection is gone by the
  // time it runs.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    return fail(errno);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads which one it chose.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(errno);
  }
  if (::listen(fd.get(), 16) != 0) {
    return fail(errno);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(errno);
  }
  std::unique_ptr<LoopbackServer> s(
      new LoopbackServer(std::move(fd), ntohs(addr.sin_port), limits));
  // If a pipe cannot be opened, the server is destroyed on return; it was never serving, so
  // shutdown only closes the listener.
  if (!openPipe(s->state_->stopPipe) || !openPipe(s->state_->abortPipe)) {
    return fail(errno);
  }
  return s;
}

LoopbackServer::LoopbackServer(UniqueFd fd, int port, LoopbackLimits limits)
    : listenFd_(std::move(fd)), port_(port), state_(std::make_unique<State>()) {
  state_->limits = limits;
}

LoopbackServer::~LoopbackServer() {
  // Does nothing when shutdown already ran.
  shutdown(kDefaultGrace);
}

void LoopbackServer::route(std::string path, LoopbackHandler h) {
  // A second route for the same path replaces the first.
  state_->routes[std::move(path)] = std::move(h);
}

void LoopbackServer::fallback(LoopbackHandler h) {
  state_->fallback = std::move(h);
}

void LoopbackServer::serve() {
  // A second call, or a call after shutdown, does nothing.
  if (state_->serving || state_->shutDown) {
    return;
  }
  state_->serving = true;
  state_->acceptThread = std::thread([this] { acceptLoop(); });
}

void LoopbackServer::acceptLoop() {
  State& st = *state_;
  for (;;) {
    struct pollfd p[2] = {{listenFd_.get(), POLLIN, 0}, {st.stopPipe[0].get(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    // Exits on a poll failure or once the stop pipe is written; pending connections are left
    // unaccepted.
    if (r < 0 || (p[1].revents & POLLIN) != 0) {
      return;
    }
    UniqueFd conn(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: the pending connection stays queued, so pause
        // instead of spinning on it.
        struct pollfd stop = {st.stopPipe[0].get(), POLLIN, 0};
        ::poll(&stop, 1, 50);
      }
      continue;
    }
    // Held for the rest of the iteration; it is released at each continue and before the next
    // poll.
    std::lock_guard lock(st.mu);
    // Reap the threads of connections that have ended.
    for (auto it = st.workers.begin(); it != st.workers.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = st.workers.erase(it);
      } else {
        ++it;
      }
    }
    // Over the limit, `conn` goes out of scope here, so the connection is closed without an
    // answer.
    if (st.active >= st.limits.maxConnections) {
      continue;
    }
    ++st.active;
    auto done = std::make_shared<std::atomic<bool>>(false);
    st.workers.push_back({std::thread([this, fd = std::move(conn), done]() mutable {
                            serveConnection(fd.get());
                            // The socket is closed before the count drops, so shutdown never sees
                            // zero active connections while one is still open.
                            fd.reset();
                            std::lock_guard l(state_->mu);
                            --state_->active;
                            done->store(true);
                            state_->idle.notify_all();
                          }),
                          done});
  }
}

void LoopbackServer::serveConnection(int fd) {
  State& st = *state_;
  std::optional<RequestBytes> request =
      readRequestHead(fd, st.limits, st.stopPipe[0].get(), st.abortPipe[0].get());
  if (!request) {
    return;
  }
  LoopbackAnswer answer;
  bool isHead = false;
  // An oversized head is refused before any parsing.
  if (request->tooLarge) {
    answer = plain(431, "Request Header Fields Too Large");
  } else if (auto head =
                 parseRequestHead(std::string_view(request->bytes).substr(0, request->headEnd));
             !head) {
    answer = plain(400, "Bad Request");
  } else {
    LoopbackRequest req{head->method, head->target, head->path, parseQuery(head->rawQuery)};
    // HEAD gets the same handler and headers, but renderAnswer leaves out the body.
    isHead = head->method == "HEAD";
    auto it = st.routes.find(req.path);
    if (it != st.routes.end()) {
      answer = it->second(req);
    } else if (st.fallback) {
      answer = st.fallback(req);
    } else {
      answer = plain(404, "Not Found");
    }
  }
  sendAll(fd, renderAnswer(answer, !isHead), st.abortPipe[0].get(), st.limits.ioTimeout);
  // Everything is handed to the kernel: signal the end of the answer, so the client has it
  // before the handler's follow-up runs.
  ::shutdown(fd, SHUT_WR);
  if (answer.afterSent) {
    // Runs after the answer is sent or its sending was given up, and before the drain.
    answer.afterSent();
  }
  drainBeforeClose(fd, st.stopPipe[0].get());
}

void LoopbackServer::shutdown(std::chrono::milliseconds grace) {
  State& st = *state_;
  if (st.shutDown) {
    return;
  }
  st.shutDown = true;
  auto signal = [](int fd) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  };
  // The accept thread must end before the listener is closed, since it polls that descriptor.
  if (st.serving) {
    signal(st.stopPipe[1].get());
    st.acceptThread.join();
  }
  listenFd_.reset();
  std::unique_lock lock(st.mu);
  // Connections still waiting for their first byte already ended on the stop pipe; only requests
  // in progress can use the grace period.
  if (!st.idle.wait_for(lock, grace, [&] { return st.active == 0; })) {
    signal(st.abortPipe[1].get());
    st.idle.wait(lock, [&] { return st.active == 0; });
  }
  // The list is moved out under the lock and joined after releasing it, since each exiting worker
  // takes the same mutex.
  std::list<State::Worker> workers = std::move(st.workers);
  lock.unlock();
  for (auto& w : workers) {
    w.thread.join();
  }
}

}  // namespace vorlik
