// One call's progress notifications paced: never two within the interval, a report that came
// too soon sent once it is over, nothing after the channel is closed.
#include "mcp/progress_pacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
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

TEST(McpProgressPacer, AReportThatCameTooSoonGoesOutOnceTheIntervalIsOver) {
  ProgressPacer pacer(200ms);
  Sent sent;
  auto c = pacer.open(sent.sink());
  auto start = std::chrono::steady_clock::now();
  pacer.report(c, 1, 10, params(1));
  pacer.report(c, 2, 10, params(2));
  pacer.report(c, 3, 10, params(3));
  bool quick = std::chrono::steady_clock::now() - start < 200ms;
  // Nothing else is coming: 3 goes out on the pacer's own time.
  std::vector<double> got = sent.waitFor(3);
  if (quick) {
    // 2 was replaced by 3 before its turn came.
    EXPECT_EQ(got, (std::vector<double>{1, 3}));
  } else {
    EXPECT_EQ(got.back(), 3);
  }

  // Another channel is paced on its own; a kept report dies with its closed channel.
  Sent other;
  ProgressPacer slow(1h);
  auto d = slow.open(other.sink());
  slow.report(d, 1, 5, params(1));
  slow.report(d, 2, 5, params(2));
  slow.close(d);
  EXPECT_EQ(other.now(), (std::vector<double>{1}));
}

}  // namespace
}  // namespace vorlik::test
