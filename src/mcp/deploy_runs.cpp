/*
 * Tracks deploy runs that execute on their own threads while callers poll for progress. A
 * RunRecord wraps the caller's observer so that step titles, findings, build lines, the live URL
 * and acceptance are stored under its mutex before the outer callback runs. Readers page through
 * build output with statusJson using an absolute line cursor, and awaitStart blocks until the run
 * is accepted, ends or is cancelled. DeployRuns gives each handle a record, a cancel token, a
 * start order and a thread; stop cancels every run and joins all of their threads.
 */
#include "mcp/deploy_runs.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "util/text.h"

namespace vorlik {
namespace {

// Build lines a run keeps for its readers; older ones are let go in batches of this many.
constexpr size_t kKeptLines = 5000;
// How often a waiting call looks at its own cancellation.
constexpr auto kStartPoll = std::chrono::milliseconds(50);

}  // namespace

// Cursors are absolute line numbers, and `kept` holds lines `first` onward. With first=5000, 3000
// kept, cursor 7990 and max 50, it returns 10 lines and the cursor becomes 8000. A cursor below
// `first`, meaning its lines were trimmed, or one past the end, restarts at `first`.
LinesRead linesSince(std::span<const std::string> kept, int64_t first, int64_t cursor, size_t max) {
  const int64_t end = first + static_cast<int64_t>(kept.size());
  if (cursor > end || cursor < first) {
    cursor = first;
  }
  auto from = static_cast<size_t>(cursor - first);
  size_t n = std::min(max, kept.size() - from);
  LinesRead out;
  out.lines.assign(kept.begin() + static_cast<ptrdiff_t>(from),
                   kept.begin() + static_cast<ptrdiff_t>(from + n));
  out.cursor = cursor + static_cast<int64_t>(n);
  return out;
}

// An empty build status skips the build checks and goes straight to the rollout. Any build value
// other than "failed" or "success" still counts as building.
AppPhase appPhase(std::string_view build, std::string_view status, int64_t ready,
                  std::string_view deployment) {
  std::string b = toLower(build);
  std::string s = toLower(status);
  if (b == "failed") {
    return {.outcome = Outcome::BuildFailed, .title = "Build"};
  }
  if (!b.empty() && b != "success") {
    return {.outcome = std::nullopt, .title = "Build"};
  }
  // As the rollout wait reads a snapshot: a ready replica wins over an unhealthy status.
  bool up = ready >= 1 || s == "running";
  // Only a run with no ready replica and a status other than running is reported as crashed.
  if (!up && (s == "unhealthy" || s == "crashloopbackoff")) {
    return {.outcome = Outcome::Crashed, .title = "Rollout"};
  }
  if (!up || toLower(deployment) == "deploying") {
    return {.outcome = std::nullopt, .title = "Rollout"};
  }
  // No outcome is fixed here; `probe` asks the caller to hit the URL and decide with
  // probedOutcome.
  return {.outcome = std::nullopt, .title = "Live", .probe = true};
}

// A status of 0 means no answer came. Any answer below 500, 4xx included, counts as live.
Outcome probedOutcome(int httpStatus) {
  if (httpStatus == 0) {
    return Outcome::NoAnswer;
  }
  return httpStatus < 500 ? Outcome::Live : Outcome::UrlError;
}

// onStep, onUpload and onAppLog pass straight through. The other callbacks record into this object
// first and then forward to the outer one when it is set. Because the wrappers capture `this`,
// observer_ is only usable while this record lives.
RunRecord::RunRecord(RunKind kind, std::string folder, const RunObserver* outer)
    : kind_(kind), folder_(std::move(folder)) {
  RunObserver none;
  const RunObserver& o = outer != nullptr ? *outer : none;
  observer_.onStep = o.onStep;
  observer_.onUpload = o.onUpload;
  observer_.onAppLog = o.onAppLog;
  observer_.onStepStart = [this, f = o.onStepStart](int step, int of, std::string_view title) {
    stepStarted(step, of, title);
    if (f) {
      f(step, of, title);
    }
  };
  observer_.onCheck = [this, f = o.onCheck](int step, std::string_view level, std::string_view text,
                                            std::string_view detail) {
    checked(step, level, text, detail);
    if (f) {
      f(step, level, text, detail);
    }
  };
  observer_.onBuildLog = [this, f = o.onBuildLog](std::string_view line) {
    buildLine(line);
    if (f) {
      f(line);
    }
  };
  observer_.onLiveURL = [this, f = o.onLiveURL](std::string_view url) {
    std::lock_guard lock(mu_);
    url_ = std::string(url);
    if (f) {
      f(url);
    }
  };
  observer_.onAccepted = [this, f = o.onAccepted](std::string_view app, std::string_view name,
                                                  std::string_view build) {
    accepted(app, name);
    if (f) {
      f(app, name, build);
    }
  };
}

// Each step's title is kept so findings can name their step. Steps counted after acceptance drive
// buildStatus.
void RunRecord::stepStarted(int step, int of, std::string_view title) {
  std::lock_guard lock(mu_);
  step_ = step;
  of_ = of;
  title_ = plainLogText(title);
  titles_[step] = title_;
  if (accepted_) {
    ++stepsSinceAccepted_;
  }
}

void RunRecord::checked(int step, std::string_view level, std::string_view text,
                        std::string_view detail) {
  std::lock_guard lock(mu_);
  Json f{{"step", titles_[step]}, {"level", std::string(level)}, {"text", plainLogText(text)}};
  if (!detail.empty()) {
    f["detail"] = plainLogText(detail);
  }
  findings_.push_back(std::move(f));
}

void RunRecord::buildLine(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.push_back(plainLogText(line));
  // At 10000 lines the oldest 5000 are dropped, and firstLine_ moves forward so readers' cursors
  // stay absolute.
  if (lines_.size() >= 2 * kKeptLines) {
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<ptrdiff_t>(kKeptLines));
    firstLine_ += static_cast<int64_t>(kKeptLines);
  }
}

void RunRecord::accepted(std::string_view app, std::string_view name) {
  {
    std::lock_guard lock(mu_);
    accepted_ = true;
    appID_ = std::string(app);
    if (!name.empty()) {
      name_ = std::string(name);
    }
  }
  // Notifying after releasing the lock wakes awaitStart promptly instead of at its next poll.
  changed_.notify_all();
}

void RunRecord::setName(std::string name) {
  std::lock_guard lock(mu_);
  name_ = std::move(name);
}

void RunRecord::finish(Outcome outcome, Json result) {
  {
    std::lock_guard lock(mu_);
    outcome_ = outcome;
    if (result.is_object()) {
      if (auto id = result.find("app_id");
          id != result.end() && id->is_string() && appID_.empty()) {
        appID_ = id->get<std::string>();
      }
      if (auto n = result.find("name"); n != result.end() && n->is_string()) {
        name_ = n->get<std::string>();
      }
    }
    result_ = std::move(result);
  }
  changed_.notify_all();
}

// The checks run in priority order: accepted, then ended, then cancelled. The timed wait lets a
// cancellation be noticed within 50 ms, since nothing notifies changed_ when the token is
// cancelled.
RunStart RunRecord::awaitStart(const CancelToken& cancel) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (accepted_) {
      return RunStart::Accepted;
    }
    if (outcome_) {
      return RunStart::Ended;
    }
    if (cancel.cancelled()) {
      return RunStart::Cancelled;
    }
    changed_.wait_for(lock, kStartPoll);
  }
}

std::string RunRecord::appID() const {
  std::lock_guard lock(mu_);
  return appID_;
}

std::string RunRecord::name() const {
  std::lock_guard lock(mu_);
  return name_;
}

bool RunRecord::ended() const {
  std::lock_guard lock(mu_);
  return outcome_.has_value();
}

Json RunRecord::result() const {
  std::lock_guard lock(mu_);
  return result_;
}

Json RunRecord::findings() const {
  std::lock_guard lock(mu_);
  return findings_;
}

// Called with mu_ held.
std::string RunRecord::buildStatus() const {
  // A redeploy has no build step, and before acceptance there is no build to report, so both
  // return an empty string.
  if (kind_ == RunKind::Redeploy || !accepted_) {
    return "";
  }
  if (outcome_ == Outcome::BuildFailed) {
    return "failed";
  }
  // The step after the upload is the build's; one after that means the build is done.
  if (stepsSinceAccepted_ >= 2) {
    // For example, if the run is accepted during step 2, starting step 3 gives a count of 1
    // ("building") and starting step 4 gives 2 ("success").
    return "success";
  }
  return "building";
}

Json RunRecord::statusJson(int64_t cursor) const {
  std::lock_guard lock(mu_);
  LinesRead read = linesSince(lines_, firstLine_, cursor, kStatusPollLines);
  // Step and total are null until the first step starts.
  Json step = step_ > 0 ? Json(step_) : Json(nullptr);
  Json of = of_ > 0 ? Json(of_) : Json(nullptr);
  return Json{{"outcome", outcome_ ? Json(std::string(outcomeName(*outcome_))) : Json(nullptr)},
              {"step", std::move(step)},
              {"of", std::move(of)},
              {"title", title_},
              {"build_status", buildStatus()},
              {"log_lines", std::move(read.lines)},
              {"cursor", read.cursor},
              {"url", url_},
              {"app_id", appID_},
              {"name", name_},
              {"result", result_}};
}

DeployRuns::~DeployRuns() {
  stop();
}

// Returns false once stop has run. Finished threads are moved out under the lock but joined after
// releasing it, so other DeployRuns calls are not held up by the joins.
bool DeployRuns::start(const std::string& handle, std::shared_ptr<RunRecord> record,
                       std::function<void(RunRecord&, const CancelToken&)> body) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      return false;
    }
    // Threads of runs that ended are joined here rather than left until the server ends.
    for (auto& [key, slot] : runs_) {
      if (slot.thread.joinable() && slot.record->ended()) {
        done.push_back(std::move(slot.thread));
      }
    }
    Slot& slot = runs_[handle];
    slot.record = record;
    slot.cancel = CancelToken::create();
    // A running counter gives latest a start order that does not depend on how runs_ is ordered.
    slot.order = ++started_;
    slot.thread = std::thread(
        [record, cancel = slot.cancel, body = std::move(body)] { body(*record, cancel); });
  }
  for (std::thread& t : done) {
    t.join();
  }
  return true;
}

std::shared_ptr<RunRecord> DeployRuns::find(const std::string& handle) const {
  std::lock_guard lock(mu_);
  auto it = runs_.find(handle);
  return it == runs_.end() ? nullptr : it->second.record;
}

// A run matches by app id or by folder, and an empty argument matches nothing. The match with the
// highest start order is returned with its handle.
std::optional<std::pair<std::string, std::shared_ptr<RunRecord>>> DeployRuns::latest(
    const std::string& appID, const std::string& folder) const {
  std::lock_guard lock(mu_);
  const std::pair<const std::string, Slot>* best = nullptr;
  for (const auto& entry : runs_) {
    const RunRecord& r = *entry.second.record;
    bool matches =
        (!appID.empty() && r.appID() == appID) || (!folder.empty() && r.folder() == folder);
    if (matches && (best == nullptr || entry.second.order > best->second.order)) {
      best = &entry;
    }
  }
  if (best == nullptr) {
    return std::nullopt;
  }
  return std::pair{best->first, best->second.record};
}

void DeployRuns::cancel(const std::string& handle) {
  std::lock_guard lock(mu_);
  if (auto it = runs_.find(handle); it != runs_.end()) {
    it->second.cancel.cancel();
  }
}

// stopped_ is set first so start refuses new runs. Cancelling before joining lets the bodies
// return, and a second call finds no joinable threads.
void DeployRuns::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [key, slot] : runs_) {
      slot.cancel.cancel();
      if (slot.thread.joinable()) {
        threads.push_back(std::move(slot.thread));
      }
    }
  }
  for (std::thread& t : threads) {
    t.join();
  }
}

// Turns 16 bytes from `random` into "run_" followed by 32 lowercase hex digits, high nibble first,
// so byte 0xa3 becomes "a3". A failure from `random` is returned as the error.
Result<std::string> newRunHandle(const std::function<Status(std::span<unsigned char>)>& random) {
  unsigned char bytes[16];
  if (auto err = random(bytes)) {
    return std::unexpected(*err);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string h = "run_";
  for (unsigned char v : bytes) {
    h += hex[v >> 4];
    h += hex[v & 0xf];
  }
  return h;
}

}  // namespace vorlik
