#pragma once

// The clock of unit tests: it never sleeps, time moves only by what is slept (or set).
//
//   FakeClock clock;                         // 2023-11-14 22:13:20 UTC
//   clock.t += std::chrono::seconds(61);     // a minute later
//   clock.interruptAtSleep = 3;              // Ctrl+C during the third sleep
//   ... run the code under test ...
//   EXPECT_EQ(clock.slept, (std::vector<std::chrono::milliseconds>{2s, 2s, 2s}));

#include <signal.h>

#include <chrono>
#include <vector>

#include "core/env.h"
#include "util/interrupt.h"

namespace vorlik::test {

// Returns `t`; a sleep is recorded and moves `t` on, unless `cancel` is cancelled when it ends
// (then `t` stays and the sleep reports the cancel).
class FakeClock final : public Clock {
 public:
  // Seconds since the epoch of the time the clock starts at.
  static constexpr int64_t kStart = 1'700'000'000;

  std::chrono::system_clock::time_point now() override { return t; }
  bool sleep(std::chrono::milliseconds d) override {
    slept.push_back(d);
    if (static_cast<int>(slept.size()) == interruptAtSleep) {
      ::raise(SIGINT);
    }
    if (cancel.cancelled()) {
      return false;
    }
    t += d;
    return true;
  }

  // The time now() gives.
  std::chrono::system_clock::time_point t{std::chrono::seconds(kStart)};
  // Every sleep asked for, in order.
  std::vector<std::chrono::milliseconds> slept;
  // Ctrl+C arrives during this sleep (from 1); 0 for never.
  int interruptAtSleep = 0;
  // The token that ends sleeps, as the run's Env holds it.
  CancelToken cancel = interruptToken();
};

}  // namespace vorlik::test
