#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/outcome.h"
#include "util/json.h"

namespace vorlik {

// The time of an event: RFC 3339 in UTC with milliseconds ("2026-03-01T09:30:00.250Z").
std::string eventTime(std::chrono::system_clock::time_point t);

// A run's reports as newline-delimited JSON on `out`: one event per line, flushed as it happens,
// outside text escaped and never interpreted. It encodes what the run's observer hears (the same
// hooks an agent's call listens to), and a result last.
class EventStream {
 public:
  EventStream(std::ostream& out, Clock& clock);
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The hooks to put in force on the run's Env.
  const RunObserver& observer() const { return observer_; }
  // Writes the result event for `end` now (what onEnd does).
  void result(const RunEnd& end);
  // True once a result without an app (the run's own) has been written.
  bool finished() const { return finished_; }

 private:
  // Ends `line` (an object's opening and fields) with the app and the time, and writes it.
  void emit(std::string line);

  std::ostream& out_;
  Clock& clock_;
  RunObserver observer_;
  // The app of a run over several; empty for a single one.
  std::string app_;
  std::chrono::system_clock::time_point lastUpload_{};
  uint64_t lastSent_ = 0;
  // The time up to its whole second, formatted when the second changes.
  std::chrono::system_clock::time_point timeSecond_{};
  std::string timePrefix_;
  bool uploadSeen_ = false;
  bool finished_ = false;
};

// A run whose standard output carries events alone (-events): the report goes to standard error,
// or nowhere under -json, through a terminal of the run's own; the stream's observer is in force.
class EventsRun {
 public:
  explicit EventsRun(Env& outer);
  EventsRun(const EventsRun&) = delete;
  EventsRun& operator=(const EventsRun&) = delete;

  // The Env to run the command with.
  Env& env() { return run_; }
  EventStream& stream() { return stream_; }
  // Writes a failed result for `err` when the run wrote no result of its own (it ended before it
  // got going), so the result is always last.
  void finish(const Status& err);

 private:
  std::ostream discard_{nullptr};
  std::ostream& human_;
  Terminal term_;
  EventStream stream_;
  Env run_;
};

// The Env a command runs with: `outer` itself, or under -events the one of a run it opens in
// `slot`.
Env& runEnvFor(Env& outer, bool events, std::optional<EventsRun>& slot);

}  // namespace vorlik
