#include "devplane/guarded_server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace vorlik::devplane {
namespace {

using Clock = std::chrono::steady_clock;

thread_local bool closeRequested = false;

// The socket of one connection, read through a buffer; every read is bounded by the current
// request's deadline, which grows with the bytes received at the minimum body rate.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int fd, const ConnectionLimits& limits) : fd_(fd), limits_(limits) {}

  // Starts the clock for the next request.
  void restart() {
    start_ = Clock::now();
    received_ = 0;
  }

  // Waits up to `limit` for the next request's first byte; false when none comes.
  bool awaitRequest(std::chrono::milliseconds limit) {
    if (off_ < size_) {
      return true;
    }
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0 && (p.revents & POLLIN) != 0;
  }

  bool is_readable() const override { return off_ < size_ || waitFor(POLLIN, remaining()); }
  bool is_writable() const override { return waitFor(POLLOUT, limits_.idle); }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ == size_) {
      if (!waitFor(POLLIN, remaining())) {
        return -1;
      }
      ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      if (n <= 0) {
        return n;
      }
      off_ = 0;
      size_ = static_cast<size_t>(n);
      received_ += size_;
    }
    size_t n = std::min(size, size_ - off_);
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
  // Time left before the request is late: the head's allowance plus what the bytes received
  // so far buy at the minimum rate.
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
  std::array<char, 4096> buf_{};
  size_t off_ = 0;
  size_t size_ = 0;
};

// Reads and drops what the client still sends, for a short while, so that closing with unread
// bytes does not reset the connection before the client has read the answer.
void lingerAndClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto until = Clock::now() + std::chrono::milliseconds(500);
  std::array<char, 16384> sink{};
  size_t dropped = 0;
  while (Clock::now() < until && dropped < (size_t{8} << 20)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      continue;
    }
    ssize_t n = ::recv(fd, sink.data(), sink.size(), 0);
    if (n <= 0) {
      break;
    }
    dropped += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

GuardedServer::GuardedServer(ConnectionLimits limits) : limits_(limits) {
  size_t workers = limits_.workers;
  new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
}

void GuardedServer::closeAfterAnswer() {
  closeRequested = true;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  DeadlineStream strm(sock, limits_);
  bool ret = false;
  bool refused = false;
  // A new connection has the head's time for its first byte; a kept one the idle time.
  auto wait = std::min(limits_.idle, limits_.head);
  for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    if (!strm.awaitRequest(wait)) {
      break;
    }
    strm.restart();
    closeRequested = false;
    bool closed = false;
    ret = process_request(strm, left == 1, closed, nullptr);
    refused = closeRequested;
    wait = limits_.idle;
    if (!ret || closed || refused) {
      break;
    }
  }
  closeRequested = false;
  if (refused) {
    lingerAndClose(sock);
  } else {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }
  return ret;
}

}  // namespace vorlik::devplane
