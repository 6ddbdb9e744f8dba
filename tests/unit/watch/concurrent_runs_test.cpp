// Two watches in one process, each with its own cancel token: cancelling one stops only it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "util/json.h"
#include "watch/build_watch.h"
#include "watch_harness.h"

namespace vorlik::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kBuildLog = "GET /api/v1/apps/app_1/build-log";

HttpResponse ok(std::string body) {
  return HttpResponse{200, "OK", std::move(body)};
}

// A flag one thread sets and another waits for, boundedly so a broken test ends.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool await() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(ConcurrentRuns, CancellingOneWatchLeavesTheOtherRunning) {
  WatchEnv a;
  WatchEnv b;
  for (WatchEnv* w : {&a, &b}) {
    w->env.cancel = CancelToken::create();
    w->clock.cancel = w->env.cancel;
  }
  Gate aPolling, bPolling, aDone;
  // A's first poll hangs as a real exchange would, until the request's token is cancelled.
  a.http.answer = [&](const HttpRequest& r) -> Result<HttpResponse> {
    aPolling.open();
    for (int i = 0; i < 30 && r.cancel.sleepFor(1s); ++i) {
    }
    if (r.cancel.cancelled()) {
      return errorf("request abandoned");
    }
    return ok(encodeJson(Json{{"status", "building"}, {"log", ""}}));
  };
  // B's first poll is answered only once A is over; its build then succeeds and rolls out.
  int bPolls = 0;
  b.http.answer = [&](const HttpRequest& r) -> Result<HttpResponse> {
    std::string key = requestKey(r);
    if (key == kBuildLog) {
      if (++bPolls == 1) {
        bPolling.open();
        aDone.await();
      }
      return ok(encodeJson(Json{{"status", bPolls == 1 ? "building" : "success"}, {"log", ""}}));
    }
    if (key == "GET /api/v1/apps/app_1/status") {
      return ok(R"({"status":"running","ready_replicas":1,"desired_replicas":1})");
    }
    if (key == "GET /api/v1/apps/app_1/ingress-url") {
      return ok(R"({"url":"https://web.example.test/"})");
    }
    if (key == "GET /") {
      return ok("hello");
    }
    return HttpResponse{404, "Not Found", ""};
  };

  auto watch = [](WatchEnv& w) {
    Stepper steps(w.env, 10);
    return watchBuild(w.env, steps, w.link);
  };
  auto runA = std::async(std::launch::async, watch, std::ref(a));
  auto runB = std::async(std::launch::async, watch, std::ref(b));
  ASSERT_TRUE(aPolling.await());
  ASSERT_TRUE(bPolling.await());

  a.env.cancel.cancel();
  Status aStatus = runA.get();
  aDone.open();
  Status bStatus = runB.get();

  EXPECT_FALSE(aStatus);
  EXPECT_THAT(a.out(), HasSubstr("· stopped watching — the build carries on."));
  EXPECT_FALSE(bStatus) << bStatus->text();
  // B polled again after A was cancelled, and went on to the rollout.
  EXPECT_GE(bPolls, 2);
  EXPECT_THAT(b.out(), Not(HasSubstr("stopped watching")));
  EXPECT_THAT(b.out(), HasSubstr("      ✓ built\n"));
  EXPECT_THAT(b.out(), HasSubstr("      ✓ https://web.example.test/ → HTTP 200\n"));
  EXPECT_FALSE(b.env.cancel.cancelled());
  EXPECT_FALSE(interruptToken().cancelled());
}

}  // namespace
}  // namespace vorlik::test
