#include "watch/rollout.h"

#include <algorithm>
#include <ostream>
#include <vector>

#include "core/client.h"
#include "core/exit_codes.h"
#include "core/settings.h"
#include "core/terminal.h"
#include "util/http.h"
#include "util/json.h"
#include "util/text.h"
#include "watch/causes.h"
#include "watch/interrupt_catch.h"
#include "watch/log_print.h"
#include "watch/status.h"

namespace vorlik {
namespace {

// GET of link's app path with `tail`; an id that cannot be a path segment fails as a request would.
CallResult getAppPart(Env& env, const ProjectConfig& link, std::string_view tail) {
  auto path = appPath(link.AppID, tail);
  if (!path) {
    return {"", path.error()};
  }
  return call(env, "GET", *path);
}

// The last `n` of `lines` (all of them when there are fewer).
std::span<const std::string_view> lastLines(const std::vector<std::string_view>& lines, size_t n) {
  std::span<const std::string_view> all(lines);
  return lines.size() > n ? all.subspan(lines.size() - n) : all;
}

}  // namespace

Status waitForApp(Env& env, Stepper& steps, const ProjectConfig& link) {
  WatchEnd end;
  return waitForApp(env, steps, link, WatchPlan{}, end);
}

Status waitForApp(Env& env, Stepper& steps, const ProjectConfig& link, const WatchPlan& plan,
                  WatchEnd& end) {
  steps.step("Rollout");
  auto started = env.clock.now();
  const WatchPlan planned = plan.startingAt(started);
  auto deadline = planned.until(started, kRolloutLimit);
  while (env.clock.now() < deadline) {
    env.term.out << std::flush;
    auto s = fetchStatusData(env, link);
    if (!s) {
      return abandonedOr(env, s.error());
    }
    // A ready replica wins over an unhealthy status in the same snapshot.
    if (s->ReadyReplicas >= 1 || toLower(s->Status) == "running") {
      steps.ok("running (" + std::to_string(s->ReadyReplicas) + "/" +
               std::to_string(s->DesiredReplicas) + ")");
      return checkURL(env, steps, link, planned, end);
    }
    std::string status = toLower(s->Status);
    if (status == "unhealthy" || status == "crashloopbackoff") {
      steps.bad("the container starts and then exits");
      if (auto err = explainCrash(env, steps, link, end.cause)) {
        return err;
      }
      end.outcome = Outcome::Crashed;
      end.why = "app is not staying up";
      return fail(ExitCode::AppDown, Error("app is not staying up"));
    }
    // Under -timeout the last pause ends at the deadline, so a short one is kept to the second.
    auto pause = scaledWait(env, kRolloutPollInterval);
    if (planned.deadline) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - env.clock.now()) +
          std::chrono::milliseconds(1);
      pause = std::max(std::min(pause, left), std::chrono::milliseconds(1));
    }
    env.clock.sleep(pause);
  }
  steps.warn("not ready yet");
  end.outcome = Outcome::NotReady;
  end.why = "no ready replica after " +
            formatDuration(std::chrono::round<std::chrono::seconds>(deadline - started));
  return explainCrash(env, steps, link, end.cause);
}

// One request to the app's own address: nothing of the control plane's credentials goes there.
// Under a deadline, no request outlasts it by more than the floor.
HttpRequest liveProbe(const Env& env, const std::string& url, const WatchPlan& plan) {
  HttpRequest probe;
  probe.method = "GET";
  probe.url = url;
  auto limit = scaledWait(env, kProbeTimeout);
  if (plan.deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*plan.deadline - env.clock.now());
    limit = std::min(limit, left);
  }
  probe.timeout = std::max<std::chrono::milliseconds>(limit, kProbeTimeoutFloor);
  probe.cancel = env.requestCancel();
  return probe;
}

namespace {

// "once", "twice", "three times" … for the probe's attempts.
std::string times(int n) {
  static constexpr const char* kWords[] = {"no times",   "once",       "twice",    "three times",
                                           "four times", "five times", "six times"};
  if (n >= 0 && n < static_cast<int>(std::size(kWords))) {
    return kWords[n];
  }
  return std::to_string(n) + " times";
}

// The address the probe asks: the URL, or the URL with the health path in place of its own.
std::string probeAddress(const std::string& url, const std::string& healthPath) {
  if (healthPath.empty()) {
    return url;
  }
  std::string base = url;
  while (base.ends_with('/')) {
    base.pop_back();
  }
  return base + healthPath;
}

}  // namespace

namespace {

// The Live step of an app without a public URL: live when it has an internal endpoint.
void reportWithoutURL(Stepper& steps, const std::string& internal, WatchEnd& end) {
  if (!internal.empty()) {
    steps.ok("internal only: " + internal);
    end.outcome = Outcome::Live;
    end.why.clear();
  } else {
    steps.warn("no public URL yet");
    end.outcome = Outcome::NoUrl;
    end.why = "no public URL yet";
  }
}

// The Live step's end when the app answered well: its address, large.
void reportLive(Env& env, Stepper& steps, const std::string& target, const std::string& url,
                int status, WatchEnd& end) {
  steps.ok(target + " → HTTP " + std::to_string(status));
  const Colours& c = env.colours();
  env.term.out << "\n" << c.bold << "  " << shownOut(env, url) << c.reset << "\n\n";
  end.outcome = Outcome::Live;
  end.why.clear();
}

// The Live step's end when no probe got a good answer: the last status seen, or none.
void reportNotLive(Stepper& steps, const std::string& target, const std::string& healthPath,
                   int lastStatus, int failing, WatchEnd& end) {
  if (lastStatus == 0) {
    steps.warn(target + " did not answer");
    end.outcome = Outcome::NoAnswer;
    end.why = "the URL did not answer";
    return;
  }
  std::string seen = target + " → HTTP " + std::to_string(lastStatus);
  if (lastStatus >= 500) {
    steps.warn(seen,
               "The container is running but the proxy cannot reach it. That is almost always "
               "the port: check that the app listens on the port the Dockerfile EXPOSEs, on "
               "0.0.0.0 rather than 127.0.0.1.");
  } else {
    steps.warn(seen, "The app answers, but not well on " + healthPath + ".");
  }
  end.outcome = Outcome::UrlError;
  end.why = "the URL answered HTTP " + std::to_string(lastStatus) + " " + times(failing);
}

}  // namespace

Status checkURL(Env& env, Stepper& steps, const ProjectConfig& link) {
  WatchEnd end;
  return checkURL(env, steps, link, WatchPlan{}, end);
}

Status checkURL(Env& env, Stepper& steps, const ProjectConfig& link, const WatchPlan& plan,
                WatchEnd& end) {
  steps.step("Live");
  const WatchPlan planned = plan.startingAt(env.clock.now());
  env.term.out << std::flush;
  CallResult r = getAppPart(env, link, "/ingress-url");
  if (r.error) {
    if (env.cancel.cancelled()) {
      return Error::of(errWatchInterrupted);
    }
    steps.warn("could not read the app URL: " + r.error->text());
    end.outcome = Outcome::NoUrl;
    end.why = "could not read the app URL: " + r.error->text();
    return std::nullopt;
  }
  auto [url, internal] = decodeIngressURL(r.body);
  if (!url.empty() && env.observer != nullptr && env.observer->onLiveURL) {
    env.observer->onLiveURL(url);
  }
  if (url.empty()) {
    reportWithoutURL(steps, internal, end);
    return std::nullopt;
  }
  // Without a health path anything below 500 is an answer from the app; a health path must say
  // it is well.
  const int failingFrom = planned.healthPath.empty() ? 500 : 400;
  const std::string target = probeAddress(url, planned.healthPath);
  int lastStatus = 0;
  int failing = 0;
  int attempt = 1;
  for (; attempt <= kProbeAttempts; ++attempt) {
    env.term.out << std::flush;
    auto resp = env.http.send(liveProbe(env, target, planned));
    bool more =
        attempt < kProbeAttempts && (!planned.deadline || env.clock.now() < *planned.deadline);
    if (!resp) {
      if (env.cancel.cancelled()) {
        return Error::of(errWatchInterrupted);
      }
      lastStatus = 0;
      env.clock.sleep(scaledWait(env, kProbePause));
      if (!more) {
        break;
      }
      continue;
    }
    lastStatus = resp->status;
    if (resp->status < failingFrom) {
      reportLive(env, steps, target, url, resp->status, end);
      return std::nullopt;
    }
    ++failing;
    if (!more) {
      break;
    }
    env.clock.sleep(scaledWait(env, kProbePause));
  }
  reportNotLive(steps, target, planned.healthPath, lastStatus, failing, end);
  return explainCrash(env, steps, link, end.cause);
}

int probeOnce(Env& env, const std::string& url, std::chrono::milliseconds limit) {
  WatchPlan plan;
  plan.deadline = env.clock.now() + limit;
  auto resp = env.http.send(liveProbe(env, url, plan));
  return resp ? resp->status : 0;
}

Status explainCrash(Env& env, Stepper& steps, const ProjectConfig& link) {
  std::string cause;
  return explainCrash(env, steps, link, cause);
}

Status explainCrash(Env& env, Stepper& steps, const ProjectConfig& link, std::string& cause) {
  CallResult r = getAppPart(env, link, "/logs");
  if (r.error) {
    if (env.cancel.cancelled()) {
      return Error::of(errWatchInterrupted);
    }
    return std::nullopt;
  }
  std::string logs;
  auto obj = decodeJsonObject(r.body);
  if (!obj || readStringField(*obj, "logs", logs) || trimSpaceView(logs).empty()) {
    steps.note("no container output yet — `vorlik logs` once it has run");
    return std::nullopt;
  }
  std::vector<std::string_view> lines = splitLogLines(logs);
  steps.note("last lines from the container:");
  auto shown = lastLines(lines, kCrashTailLines);
  if (env.observer != nullptr && env.observer->onAppLog) {
    for (std::string_view line : shown) {
      env.observer->onAppLog(line);
    }
  }
  printLogLines(env, shown);
  // The cause may lie above the lines shown.
  if (auto c = explainRuntimeFailure(logs)) {
    steps.bad(c->what, c->why);
    cause = c->what;
  }
  return std::nullopt;
}

std::string reportFailure(Env& env, Stepper& steps, std::string_view log) {
  std::vector<std::string_view> lines = splitLogLines(log);
  if (lines.size() > kBuildTailLines) {
    steps.note("last 25 lines of the build:");
    printLogLines(env, lastLines(lines, kBuildTailLines));
  }
  auto c = explainBuildFailure(log);
  env.term.out << "\n";
  if (c) {
    steps.bad(c->what, c->why);
    return c->what;
  }
  steps.note("no known cause for this one — the last lines above are the build's own words.");
  return "";
}

}  // namespace vorlik
