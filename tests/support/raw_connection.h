#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace vorlik::test {

// A plain TCP connection to a local server, for what an HTTP client library would
// hide or refuse to send.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // A broken server fails the test instead of hanging it.
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    connectErrno_ = connected_ ? 0 : errno;
  }
  ~RawConnection() { ::close(fd_); }

  bool connected() const { return connected_; }
  // The socket, for tests that pace their own writes.
  int fd() const { return fd_; }
  int connectErrno() const { return connectErrno_; }

  void send(std::string_view data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }

  // Reads until `text` has arrived; returns everything up to and including it.
  std::string readUntil(std::string_view text) {
    while (buf_.find(text) == std::string::npos && more()) {
    }
    size_t at = buf_.find(text);
    if (at == std::string::npos) {
      return std::exchange(buf_, "");
    }
    std::string out = buf_.substr(0, at + text.size());
    buf_.erase(0, at + text.size());
    return out;
  }

  // Reads one response with a Content-Length body.
  std::string readResponse() {
    std::string head = readUntil("\r\n\r\n");
    size_t at = head.find("Content-Length: ");
    size_t n = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
    while (buf_.size() < n && more()) {
    }
    std::string body = buf_.substr(0, n);
    buf_.erase(0, body.size());
    return head + body;
  }

  // Reads until the peer closes.
  std::string readToEnd() {
    while (more()) {
    }
    return std::exchange(buf_, "");
  }

 private:
  bool more() {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  int connectErrno_ = 0;
  std::string buf_;
};

}  // namespace vorlik::test
