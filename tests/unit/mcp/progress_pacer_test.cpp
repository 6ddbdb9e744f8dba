// One call's progress notifications paced: never two within the interval, a report that came
// too soon sent once it is over, nothing after the channel is closed.
#include "mcp/progress_pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vorlik::test {
namespace {

using namespace std::chrono_literals;

// What a channel sent, by progress value, and a wait for the next one.
struct Sent {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<double> values;

  std::function<void(const Json&)> sink() {
    return [this](const Json& params) {
      std::lock_guard lock(mu);
      values.push_back(params["progress"].get<double>());
      cv.notify_all();
    };
  }
  // The values once `last` was sent (or after ten seconds without it).
  std::vector<double> waitFor(double last) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return !values.empty() && values.back() == last; });
    return values;
  }
  std::vector<double> now() {
    std::lock_guard lock(mu);
    return values;
  }
};

Json params(double progress) {
  return Json{{"progress", progress}};
}

TEST(McpProgressPacer, WithinTheIntervalOnlyTheEndGoesOutAndAClosedChannelSendsNothing) {
  ProgressPacer pacer(1h);
  Sent sent;
  auto c = pacer.open(sent.sink());
  pacer.report(c, 1, 10, params(1));
  pacer.report(c, 2, 10, params(2));
  // Not higher than the last sent: dropped whatever the time.
  pacer.report(c, 1, 10, params(1));
  pacer.report(c, 10, 10, params(10));
  pacer.report(c, 10, 10, params(10));
  pacer.report(c, 11, 0, params(11));
  pacer.close(c);
  pacer.report(c, 12, 12, params(12));
  EXPECT_EQ(sent.now(), (std::vector<double>{1, 10}));
}

// A steady time moved only by hand, read from any thread.
struct HandTime {
  std::atomic<int64_t> ns{0};
  ProgressPacer::Now reader() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns)); };
  }
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

TEST(McpProgressPacer, AReportThatCameTooSoonGoesOutOnceTheIntervalIsOver) {
  HandTime time;
  ProgressPacer pacer(200ms, time.reader());
  Sent sent;
  auto c = pacer.open(sent.sink());
  pacer.report(c, 1, 10, params(1));
  pacer.report(c, 2, 10, params(2));
  time.advance(150ms);
  // 2 is replaced by 3 before its turn comes.
  pacer.report(c, 3, 10, params(3));
  time.advance(49ms);
  pacer.sendDue();
  EXPECT_EQ(sent.now(), (std::vector<double>{1}));
  time.advance(1ms);
  pacer.sendDue();
  EXPECT_EQ(sent.now(), (std::vector<double>{1, 3}));
  // The interval runs from 3's sending: 4, 10 ms later, waits the other 190.
  time.advance(10ms);
  pacer.report(c, 4, 10, params(4));
  time.advance(189ms);
  pacer.sendDue();
  EXPECT_EQ(sent.now(), (std::vector<double>{1, 3}));
  time.advance(1ms);
  pacer.sendDue();
  EXPECT_EQ(sent.now(), (std::vector<double>{1, 3, 4}));
  // A report once the interval is over goes out at once.
  time.advance(1s);
  pacer.report(c, 5, 10, params(5));
  EXPECT_EQ(sent.now(), (std::vector<double>{1, 3, 4, 5}));
}

TEST(McpProgressPacer, TheTimerSendsWhatIsKeptUnlessItsChannelIsClosed) {
  Sent sent;
  Sent other;
  ProgressPacer pacer(20ms);
  ProgressPacer slow(1h);
  auto c = pacer.open(sent.sink());
  auto d = slow.open(other.sink());
  for (double p : {1.0, 2.0}) {
    pacer.report(c, p, 10, params(p));
    slow.report(d, p, 5, params(p));
  }
  // A kept report dies with its closed channel.
  slow.close(d);
  // Nothing else is coming: 2 goes out on the pacer's own time.
  EXPECT_EQ(sent.waitFor(2), (std::vector<double>{1, 2}));
  EXPECT_EQ(other.now(), (std::vector<double>{1}));
}

}  // namespace
}  // namespace vorlik::test
