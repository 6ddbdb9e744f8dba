#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "mcp/server.h"

namespace vorlik {

// One progress notification's content.
struct ProgressReport {
  double progress = 0;
  double total = 0;
  std::string message;
};

// "[7/10] Upload — 12.3 MB of 40.0 MB": where the run is, then `detail` when there is one.
std::string progressMessage(int step, int total, std::string_view title, std::string_view detail);

// What a run's reports are worth as progress. Step k of n starts at k-1; each later report in
// the step (a line, an upload tenth, a build-log line) moves it closer to k without reaching it,
// and a finished run is n, so the values only ever increase. Empty where nothing moved.
class RunProgress {
 public:
  // Step `step` of `total` started (a higher number than before) or recorded `text`.
  std::optional<ProgressReport> step(int step, int total, std::string_view text);
  // `sent` bytes of `total` uploaded: one report per tenth reached.
  std::optional<ProgressReport> upload(uint64_t sent, uint64_t total);
  // One more line of the build's log.
  std::optional<ProgressReport> buildLine();
  // The run came to its end.
  std::optional<ProgressReport> finished();

 private:
  ProgressReport moved(std::string_view detail);

  int step_ = 0;
  int total_ = 0;
  std::string title_;
  int moves_ = 0;
  uint64_t tenths_ = 0;
  uint64_t lines_ = 0;
};

// A run followed on behalf of one tool call, for as long as it lives: its observer in force on
// the Env, step reports and upload sizes as the call's progress, build lines (logger "build")
// and container lines (logger "app") as the call's log, cleaned of control sequences; each
// build line also tells the subscribers of the app's build-log resource that it changed.
class FollowedRun {
 public:
  FollowedRun(Env& env, ToolCall& call);
  ~FollowedRun();
  FollowedRun(const FollowedRun&) = delete;
  FollowedRun& operator=(const FollowedRun&) = delete;

  // Reports the run as done: progress reaches the total.
  void finished();

 private:
  void send(const std::optional<ProgressReport>& report);

  Env& env_;
  ToolCall& call_;
  const RunObserver* saved_;
  RunProgress progress_;
  RunObserver observer_;
};

}  // namespace vorlik
