#include "devplane/guarded_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace vorlik::devplane {

using Clock = std::chrono::steady_clock;

// One client connection and what has arrived of its next request.
struct GuardedServer::Connection {
  enum class Phase {
    Idle,      // kept between requests: the idle limit runs
    Head,      // a head is arriving: the head limit runs, whatever bytes come
    Draining,  // answered and closing: what the client still sends is read and dropped
  };

  explicit Connection(int s) : fd(s) {}
  ~Connection() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd;
  Phase phase = Phase::Head;
  Clock::time_point deadline;
  std::string received;
  size_t drained = 0;
  size_t answered = 0;
};

namespace {

using Connection = GuardedServer::Connection;

thread_local bool closeRequested = false;

// Runs the listener's accepted connections on the listening thread itself: handing one over to
// the head reader never waits.
class InlineQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// The socket of one connection while a worker answers it: the bytes the head reader already
// holds come first. Reading the body is bounded by a deadline that grows with the bytes received
// at the minimum rate; a write may stall for the idle time at most.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(int fd, const ConnectionLimits& limits, std::string received)
      : fd_(fd), limits_(limits), buf_(std::move(received)) {}

  // What arrived beyond this request: the start of the next one.
  std::string rest() const { return buf_.substr(off_); }

  bool is_readable() const override { return off_ < buf_.size() || waitFor(POLLIN, remaining()); }
  bool is_writable() const override { return waitFor(POLLOUT, limits_.idle); }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ == buf_.size()) {
      if (!waitFor(POLLIN, remaining())) {
        return -1;
      }
      std::array<char, 16384> chunk{};
      ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (n <= 0) {
        return n;
      }
      buf_.assign(chunk.data(), static_cast<size_t>(n));
      off_ = 0;
      received_ += static_cast<size_t>(n);
    }
    size_t n = std::min(size, buf_.size() - off_);
    std::copy_n(buf_.data() + off_, n, ptr);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) {
      return -1;
    }
    return ::send(fd_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  // Time left for the body: the head's allowance plus what the bytes received so far buy at the
  // minimum rate, and never more than the idle time for one wait.
  std::chrono::milliseconds remaining() const {
    auto allowed = limits_.head + std::chrono::milliseconds(
                                      received_ * 1000 / std::max<size_t>(limits_.minBodyRate, 1));
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
    return std::min(allowed - spent, limits_.idle);
  }

  bool waitFor(short events, std::chrono::milliseconds limit) const {
    if (limit.count() <= 0) {
      return false;
    }
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0 && (p.revents & events) != 0;
  }

  template <typename F>
  void address(F getName, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getName(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> serv{};
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host.data(), host.size(),
                      serv.data(), serv.size(), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host.data();
      port = std::atoi(serv.data());
    }
  }

  int fd_;
  const ConnectionLimits& limits_;
  Clock::time_point start_ = Clock::now();
  size_t received_ = 0;
  std::string buf_;
  size_t off_ = 0;
};

// Stops sending and lets the head reader drop what the client still sends for a short while,
// so that closing with unread bytes does not reset the connection before the client has read
// the answer.
void startDraining(Connection& c) {
  ::shutdown(c.fd, SHUT_WR);
  c.phase = Connection::Phase::Draining;
  c.deadline = Clock::now() + std::chrono::milliseconds(500);
  c.received.clear();
}

void refuseHead(Connection& c) {
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\n"
      "Content-Length: 32\r\nConnection: close\r\n\r\nthe request head is too large.\r\n";
  // A fresh socket's send buffer takes this at once; a client that filled it gets nothing.
  (void)::send(c.fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  startDraining(c);
}

}  // namespace

HeadState judgeHead(std::string_view received, size_t maxBytes, size_t maxLines) {
  size_t end = received.find("\r\n\r\n");
  std::string_view head =
      received.substr(0, end == std::string_view::npos ? received.size() : end + 2);
  // The request line and its header lines, each ended by a line feed.
  size_t lines = static_cast<size_t>(std::count(head.begin(), head.end(), '\n'));
  if (head.size() > maxBytes || lines > maxLines + 1) {
    return HeadState::TooLarge;
  }
  if (end == std::string_view::npos) {
    return received.size() >= maxBytes ? HeadState::TooLarge : HeadState::Partial;
  }
  return HeadState::Complete;
}

GuardedServer::GuardedServer(ConnectionLimits limits)
    : limits_(limits), workers_(std::make_unique<httplib::ThreadPool>(limits.workers)) {
  new_task_queue = [] { return new InlineQueue; };
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    wake_[0] = wake_[1] = -1;
  }
  reader_ = std::thread([this] { readHeads(); });
}

GuardedServer::~GuardedServer() {
  halt();
}

void GuardedServer::closeAfterAnswer() {
  closeRequested = true;
}

void GuardedServer::deepenBacklog() {
  ::listen(svr_sock_, 512);
}

void GuardedServer::halt() {
  if (halted_.exchange(true)) {
    return;
  }
  {
    std::lock_guard lock(mu_);
    char b = 0;
    (void)::write(wake_[1], &b, 1);
  }
  reader_.join();
  workers_->shutdown();
  std::lock_guard lock(mu_);
  arriving_.clear();
  ::close(wake_[0]);
  ::close(wake_[1]);
  wake_[0] = wake_[1] = -1;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  auto conn = std::make_unique<Connection>(sock);
  if (held_.fetch_add(1) >= limits_.connections) {
    --held_;
    return false;
  }
  conn->deadline = Clock::now() + limits_.head;
  park(std::move(conn));
  return true;
}

void GuardedServer::park(std::unique_ptr<Connection> conn) {
  {
    std::lock_guard lock(mu_);
    if (halted_) {
      --held_;
      return;
    }
    arriving_.push_back(std::move(conn));
    char b = 0;
    (void)::write(wake_[1], &b, 1);
  }
}

void GuardedServer::drop(Connections& conns, size_t i) {
  conns[i] = std::move(conns.back());
  conns.pop_back();
  --held_;
}

bool GuardedServer::judge(Connections& conns, size_t i) {
  Connection& c = *conns[i];
  switch (judgeHead(c.received, limits_.headBytes, limits_.headerLines)) {
    case HeadState::Partial:
      return false;
    case HeadState::TooLarge:
      refuseHead(c);
      return false;
    case HeadState::Complete:
      break;
  }
  Connection* ready = conns[i].release();
  conns[i] = std::move(conns.back());
  conns.pop_back();
  workers_->enqueue([this, ready] { answer(std::unique_ptr<Connection>(ready)); });
  return true;
}

void GuardedServer::takeArrivals(Connections& conns) {
  {
    std::lock_guard lock(mu_);
    for (auto& c : arriving_) {
      conns.push_back(std::move(c));
    }
    arriving_.clear();
  }
  // A kept connection may hold the start of its next request already.
  for (size_t i = conns.size(); i-- > 0;) {
    if (conns[i]->phase == Connection::Phase::Head && !conns[i]->received.empty()) {
      judge(conns, i);
    }
  }
}

void GuardedServer::pollConnections(const Connections& conns, std::vector<pollfd>& fds) {
  auto now = Clock::now();
  auto next = now + std::chrono::seconds(1);
  fds.assign(1, pollfd{wake_[0], POLLIN, 0});
  for (const auto& c : conns) {
    fds.push_back(pollfd{c->fd, POLLIN, 0});
    next = std::min(next, c->deadline);
  }
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
  ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0) + 1));
  if (fds[0].revents != 0) {
    std::array<char, 64> sink{};
    while (::read(wake_[0], sink.data(), sink.size()) > 0) {
    }
  }
}

void GuardedServer::readFrom(Connections& conns, size_t k, Clock::time_point now) {
  Connection& c = *conns[k];
  std::array<char, 16384> chunk{};
  ssize_t n = ::recv(c.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    drop(conns, k);
    return;
  }
  if (n < 0) {
    return;
  }
  if (c.phase == Connection::Phase::Draining) {
    c.drained += static_cast<size_t>(n);
    if (c.drained > (size_t{8} << 20)) {
      drop(conns, k);
    }
    return;
  }
  if (c.phase == Connection::Phase::Idle) {
    c.phase = Connection::Phase::Head;
    c.deadline = now + limits_.head;
  }
  c.received.append(chunk.data(), static_cast<size_t>(n));
  judge(conns, k);
}

void GuardedServer::readHeads() {
  Connections conns;
  std::vector<pollfd> fds;
  while (!halted_) {
    takeArrivals(conns);
    pollConnections(conns, fds);
    auto now = Clock::now();
    // fds[k + 1] belongs to conns[k] as they stood before the poll; walk backwards so that
    // removing one (the last moves into its place) leaves the earlier pairs intact.
    for (size_t k = fds.size() - 1; k-- > 0;) {
      size_t before = conns.size();
      if ((fds[k + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        readFrom(conns, k, now);
      }
      // A connection that left (dropped, or sent to a worker) is past its deadline check.
      if (conns.size() == before && now >= conns[k]->deadline) {
        drop(conns, k);
      }
    }
  }
  held_ -= conns.size();
}

void GuardedServer::answer(std::unique_ptr<Connection> conn) {
  RequestStream strm(conn->fd, limits_, std::move(conn->received));
  conn->received.clear();
  closeRequested = false;
  bool closed = false;
  bool last = ++conn->answered >= static_cast<size_t>(std::max<size_t>(keep_alive_max_count_, 1));
  bool ok = process_request(strm, last || halted_, closed, nullptr);
  bool refused = closeRequested;
  closeRequested = false;
  if (refused) {
    startDraining(*conn);
    park(std::move(conn));
    return;
  }
  if (!ok || closed || last || halted_) {
    ::shutdown(conn->fd, SHUT_RDWR);
    --held_;
    return;
  }
  conn->received = strm.rest();
  bool started = !conn->received.empty();
  conn->phase = started ? Connection::Phase::Head : Connection::Phase::Idle;
  conn->deadline = Clock::now() + (started ? limits_.head : limits_.idle);
  park(std::move(conn));
}

}  // namespace vorlik::devplane
