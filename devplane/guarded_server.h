#pragma once

#include <httplib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorlik::devplane {

// What a client may hold of the server before it has sent a whole request head.
struct ConnectionLimits {
  // From a connection's start, or a kept connection's first byte, to the end of the head;
  // bytes received do not extend it.
  std::chrono::milliseconds head{10000};
  // Bytes per second a body must arrive at, on average, once the head is in.
  size_t minBodyRate = 1024;
  // How long a kept connection may sit idle between requests, and a write may stall.
  std::chrono::milliseconds idle{5000};
  // Requests answered at once.
  size_t workers = 32;
  // The largest request head (request line and header lines); a larger one gets 431.
  size_t headBytes = size_t{32} * 1024;
  // The most header lines in one head; more get 431.
  size_t headerLines = 100;
  // Connections held at once, waiting or answered; a connection beyond them is closed at once.
  size_t connections = 512;
};

// An HTTP server whose waiting clients cost no worker: one thread reads every connection's
// request head, bounded in size, header count and time, and only a complete head goes to a
// worker, which reads the body (at the minimum rate) and answers. A kept connection goes back
// to the head reader between requests.
class GuardedServer final : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits);
  ~GuardedServer() override;
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  // Closes the connection of the request being answered on this thread once the answer is sent;
  // for answers given before the body was read, whose rest must not be taken for a request.
  static void closeAfterAnswer();

  // Lets many connections wait to be accepted at once (the library asks for five); call after
  // binding.
  void deepenBacklog();

  // Ends the head reader and the workers and closes every connection; call after stop().
  void halt();

  struct Connection;

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Gives a connection to the head reader.
  void park(std::unique_ptr<Connection> conn);
  // The head reader's loop.
  using Connections = std::vector<std::unique_ptr<Connection>>;
  // The head reader's loop and its steps: new arrivals in, one poll over all, one read each.
  void readHeads();
  void takeArrivals(Connections& conns);
  void pollConnections(const Connections& conns, std::vector<pollfd>& fds);
  void readFrom(Connections& conns, size_t k, std::chrono::steady_clock::time_point now);
  // Sends the connection whose head is in to a worker, or refuses it; true when it left `conns`.
  bool judge(Connections& conns, size_t i);
  void drop(Connections& conns, size_t i);
  // Answers the request whose head `conn` holds, on a worker.
  void answer(std::unique_ptr<Connection> conn);

  ConnectionLimits limits_;
  std::unique_ptr<httplib::ThreadPool> workers_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> arriving_;
  std::atomic<size_t> held_ = 0;
  std::atomic<bool> halted_ = false;
  int wake_[2] = {-1, -1};
  std::thread reader_;
};

// How a buffer of received bytes stands as a request head.
enum class HeadState { Partial, Complete, TooLarge };

// Judges `received` against the head limits: complete once it holds the empty line that ends a
// head within `maxBytes` and with at most `maxLines` header lines.
HeadState judgeHead(std::string_view received, size_t maxBytes, size_t maxLines);

}  // namespace vorlik::devplane
