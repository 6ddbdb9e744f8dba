// Cancel tokens, and the transport abandoning one of two exchanges in flight when its token is
// cancelled while the other runs on.
#include "util/cancel.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "util/http.h"
#include "util/interrupt.h"

namespace vorlik::test {
namespace {

using namespace std::chrono_literals;

TEST(CancelToken, CopiesShareOneCancellationAndOthersAreUntouched) {
  CancelToken a = CancelToken::create();
  CancelToken copy = a;
  CancelToken b = CancelToken::create();
  CancelToken never;
  EXPECT_TRUE(a);
  EXPECT_FALSE(never);
  EXPECT_EQ(a, copy);
  EXPECT_NE(a, b);

  copy.cancel();
  never.cancel();
  EXPECT_TRUE(a.cancelled());
  EXPECT_FALSE(b.cancelled());
  EXPECT_FALSE(never.cancelled());
  EXPECT_FALSE(interruptToken().cancelled());
  // A call's cancellation is final: taking it does not clear it.
  EXPECT_TRUE(a.take());
  EXPECT_TRUE(a.cancelled());
  EXPECT_FALSE(a.sleepFor(30s));
  EXPECT_TRUE(b.sleepFor(0ms));
}

TEST(CancelToken, CtrlCSetsTheInterruptTokenOnceUntilTaken) {
  CancelToken other = CancelToken::create();
  {
    InterruptScope scope;
    ASSERT_FALSE(interruptToken().cancelled());
    ::raise(SIGINT);
    EXPECT_TRUE(interruptToken().cancelled());
    EXPECT_FALSE(other.cancelled());
    EXPECT_FALSE(interruptToken().sleepFor(30s));
    EXPECT_TRUE(interruptToken().take());
    EXPECT_FALSE(interruptToken().take());
    // Taken, the token's descriptor no longer wakes a wait.
    EXPECT_TRUE(interruptToken().sleepFor(1ms));
  }
  EXPECT_FALSE(interruptToken().cancelled());
}

TEST(CancelToken, ACancelFromAnotherThreadEndsAWait) {
  CancelToken t = CancelToken::create();
  std::thread canceller([t] { t.cancel(); });
  // Would sleep the full half minute (and answer true) if the cancel did not wake it.
  EXPECT_FALSE(t.sleepFor(30s));
  canceller.join();
}

// A loopback server whose /slow answers only once released; it counts what arrived.
class SlowServer {
 public:
  SlowServer() {
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++arrived_;
      cv_.notify_all();
      // Bounded, so a broken test ends.
      cv_.wait_for(lock, 30s, [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Bound and listening already: connections wait in the backlog. Only stop() needs the loop
    // to be running.
    while (!server_.is_running()) {
      std::this_thread::yield();
    }
  }
  ~SlowServer() {
    release();
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/slow"; }
  // Waits (boundedly) until `n` requests are being held.
  bool awaitArrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return arrived_ >= n; });
  }
  int arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool released_ = false;
};

TEST(CancelToken, CancellingOneExchangeLeavesTheOtherRunning) {
  SlowServer server;
  CurlHttpClient http;
  auto get = [&](CancelToken cancel) {
    HttpRequest req;
    req.method = "GET";
    req.url = server.url();
    req.cancel = std::move(cancel);
    return http.send(req);
  };
  CancelToken first = CancelToken::create();
  CancelToken second = CancelToken::create();
  auto one = std::async(std::launch::async, get, first);
  auto two = std::async(std::launch::async, get, second);
  ASSERT_TRUE(server.awaitArrived(2));

  first.cancel();
  // Both answers are held by the server: only the cancel can end the first exchange.
  auto abandoned = one.get();
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error().text(), "Get \"" + server.url() + "\": interrupted");
  EXPECT_EQ(two.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(second.cancelled());

  server.release();
  auto answered = two.get();
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(answered->body, "late");
}

TEST(CancelToken, AnExchangeAlreadyCancelledIsNeverSent) {
  SlowServer server;
  CurlHttpClient http;
  HttpRequest req;
  req.method = "GET";
  req.url = server.url();
  req.cancel = CancelToken::create();
  req.cancel.cancel();
  auto r = http.send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Get \"" + server.url() + "\": interrupted");
  EXPECT_EQ(server.arrived(), 0);
}

}  // namespace
}  // namespace vorlik::test
