#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/outcome.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/json.h"

// Deploys and redeploys an agent started without waiting: each goes on in a thread the server
// owns, and deploy_status reads what it has come to so far.
namespace vorlik {

// The most build lines one deploy_status read returns; the cursor carries the reader on.
inline constexpr size_t kStatusPollLines = 200;

// Lines read from a log after a cursor.
struct LinesRead {
  std::vector<std::string> lines;
  // Where the next read starts: what the reader passes back as its cursor.
  int64_t cursor = 0;
};

// The lines after `cursor` of a log of which `kept` are the lines from number `first` on (the
// earlier ones were let go), at most `max` of them. A cursor past the end was given for an earlier,
// longer log (a build before this one), so the read starts over; one before `first` starts at
// the first line kept.
LinesRead linesSince(std::span<const std::string> kept, int64_t first, int64_t cursor, size_t max);

// What a deploy_status read without a run of this server (by app) makes of the control plane's
// snapshot of an app.
struct AppPhase {
  // The outcome the snapshot decides on its own; none while the build or rollout goes on, and
  // none when `probe` is set.
  std::optional<Outcome> outcome;
  // "Build", "Rollout" or "Live".
  std::string title;
  // A replica is ready: the URL decides.
  bool probe = false;
};
// The phase of a snapshot with the build's status `build`, the app's status `status` and
// `ready` ready replicas, its latest deployment's status `deployment`.
AppPhase appPhase(std::string_view build, std::string_view status, int64_t ready,
                  std::string_view deployment);
// The outcome of one probe of the public URL that answered `httpStatus` (0: no answer).
Outcome probedOutcome(int httpStatus);

// What a run carries: a deploy builds, a redeploy only rolls out.
enum class RunKind { Deploy, Redeploy };

// How a run started without waiting got going.
enum class RunStart {
  Accepted,   // the control plane took the build (or the rollout); watching goes on
  Ended,      // the run ended before that
  Cancelled,  // the waiting call was cancelled first
};

// What one run has come to, fed by its observer on the run's thread and read by any other.
class RunRecord {
 public:
  // `outer`, when set, hears everything the record hears.
  RunRecord(RunKind kind, std::string folder, const RunObserver* outer = nullptr);
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;

  // The hooks that feed it, to put in force on the run's Env.
  const RunObserver* observer() const { return &observer_; }
  // The app's name, when the run learns it before the control plane accepts anything.
  void setName(std::string name);
  // The run ended with `outcome`; `result` is what a waiting call answers.
  void finish(Outcome outcome, Json result);
  // Waits until the build is accepted, the run ends or `cancel` fires.
  RunStart awaitStart(const CancelToken& cancel);

  // The app (once known), its name and the folder it acts in.
  std::string appID() const;
  std::string name() const;
  const std::string& folder() const { return folder_; }
  // True once finish() was called.
  bool ended() const;
  // The waiting call's result; null while the run goes on.
  Json result() const;
  // The step report's lines as the result's findings.
  Json findings() const;
  // deploy_status's answer: where the run is, the build's lines after `cursor`, and the result
  // once it ended.
  Json statusJson(int64_t cursor) const;

 private:
  void stepStarted(int step, int of, std::string_view title);
  void checked(int step, std::string_view level, std::string_view text, std::string_view detail);
  void buildLine(std::string_view line);
  void accepted(std::string_view app, std::string_view name);
  std::string buildStatus() const;

  const RunKind kind_;
  const std::string folder_;
  RunObserver observer_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string appID_;
  std::string name_;
  int step_ = 0;
  int of_ = 0;
  std::string title_;
  std::map<int, std::string> titles_;
  Json findings_ = Json::array();
  std::vector<std::string> lines_;
  int64_t firstLine_ = 0;
  std::string url_;
  bool accepted_ = false;
  // Steps started since the build was accepted: the build's own, then the rollout's.
  int stepsSinceAccepted_ = 0;
  std::optional<Outcome> outcome_;
  Json result_;
};

// The runs of one server by handle. Each goes on in a thread of its own; ending the server (or
// destroying this) cancels them all and waits for their threads.
class DeployRuns {
 public:
  DeployRuns() = default;
  ~DeployRuns();
  DeployRuns(const DeployRuns&) = delete;
  DeployRuns& operator=(const DeployRuns&) = delete;

  // Runs `body(record, cancel)` on a thread of its own under `handle`; false once stopped.
  bool start(const std::string& handle, std::shared_ptr<RunRecord> record,
             std::function<void(RunRecord&, const CancelToken&)> body);
  // The run named `handle`; null for a handle this server never gave.
  std::shared_ptr<RunRecord> find(const std::string& handle) const;
  // The latest run of app `appID` or in `folder` (either may be empty), with its handle; none
  // when there is none.
  std::optional<std::pair<std::string, std::shared_ptr<RunRecord>>> latest(
      const std::string& appID, const std::string& folder) const;
  // Cancels the run named `handle`.
  void cancel(const std::string& handle);
  // Cancels every run and waits for their threads; no run starts afterwards.
  void stop();

 private:
  struct Slot {
    std::shared_ptr<RunRecord> record;
    CancelToken cancel;
    std::thread thread;
    uint64_t order = 0;
  };

  mutable std::mutex mu_;
  std::map<std::string, Slot> runs_;
  uint64_t started_ = 0;
  bool stopped_ = false;
};

// A new run handle ("run_" and 32 hexadecimal digits) from `random`.
Result<std::string> newRunHandle(const std::function<Status(std::span<unsigned char>)>& random);

}  // namespace vorlik
