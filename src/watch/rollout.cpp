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
#include "watch/build_watch.h"
#include "watch/causes.h"
#include "watch/interrupt_catch.h"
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

// "url" and "internal_endpoint" of the ingress answer; both empty when it does not decode.
void readIngress(std::string_view body, std::string& url, std::string& internal) {
  auto obj = decodeJsonObject(body);
  if (!obj || readStringField(*obj, "url", url) ||
      readStringField(*obj, "internal_endpoint", internal)) {
    url.clear();
    internal.clear();
  }
}

}  // namespace

Status waitForApp(Env& env, Stepper& steps, const ProjectConfig& link) {
  steps.step("Rollout");
  auto deadline = env.clock.now() + kRolloutLimit;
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
      return checkURL(env, steps, link);
    }
    std::string status = toLower(s->Status);
    if (status == "unhealthy" || status == "crashloopbackoff") {
      steps.bad("the container starts and then exits");
      if (auto err = explainCrash(env, steps, link)) {
        return err;
      }
      return fail(ExitCode::AppDown, Error("app is not staying up"));
    }
    env.clock.sleep(scaledWait(env, kRolloutPollInterval));
  }
  steps.warn("not ready yet");
  return explainCrash(env, steps, link);
}

// One request to the app's own address: nothing of the control plane's credentials goes there.
HttpRequest liveProbe(const Env& env, const std::string& url) {
  HttpRequest probe;
  probe.method = "GET";
  probe.url = url;
  probe.timeout =
      std::max<std::chrono::milliseconds>(scaledWait(env, kProbeTimeout), kProbeTimeoutFloor);
  probe.cancel = env.requestCancel();
  return probe;
}

Status checkURL(Env& env, Stepper& steps, const ProjectConfig& link) {
  steps.step("Live");
  env.term.out << std::flush;
  CallResult r = getAppPart(env, link, "/ingress-url");
  if (r.error) {
    if (env.cancel.cancelled()) {
      return Error::of(errWatchInterrupted);
    }
    steps.warn("could not read the app URL: " + r.error->text());
    return std::nullopt;
  }
  std::string url, internal;
  readIngress(r.body, url, internal);
  if (!url.empty() && env.observer != nullptr && env.observer->onLiveURL) {
    env.observer->onLiveURL(url);
  }
  if (url.empty()) {
    if (!internal.empty()) {
      steps.ok("internal only: " + internal);
    } else {
      steps.warn("no public URL yet");
    }
    return std::nullopt;
  }
  for (int attempt = 1; attempt <= kProbeAttempts; ++attempt) {
    env.term.out << std::flush;
    auto resp = env.http.send(liveProbe(env, url));
    if (!resp) {
      if (env.cancel.cancelled()) {
        return Error::of(errWatchInterrupted);
      }
      env.clock.sleep(scaledWait(env, kProbePause));
      continue;
    }
    std::string seen = url + " → HTTP " + std::to_string(resp->status);
    if (resp->status < 500) {
      steps.ok(seen);
      const Colours& c = env.colours();
      env.term.out << "\n" << c.bold << "  " << shownOut(env, url) << c.reset << "\n\n";
      return std::nullopt;
    }
    if (attempt < kProbeAttempts) {
      env.clock.sleep(scaledWait(env, kProbePause));
      continue;
    }
    steps.warn(seen);
    steps.detail(
        "The container is running but the proxy cannot reach it. That is almost always the "
        "port: check that the app listens on the port the Dockerfile EXPOSEs, on 0.0.0.0 rather "
        "than 127.0.0.1.");
    return explainCrash(env, steps, link);
  }
  steps.warn(url + " did not answer");
  return explainCrash(env, steps, link);
}

Status explainCrash(Env& env, Stepper& steps, const ProjectConfig& link) {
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
  std::vector<std::string_view> lines = logLines(logs);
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
    steps.bad(c->what);
    steps.detail(c->why);
  }
  return std::nullopt;
}

void reportFailure(Env& env, Stepper& steps, std::string_view log) {
  std::vector<std::string_view> lines = logLines(log);
  if (lines.size() > kBuildTailLines) {
    steps.note("last 25 lines of the build:");
    printLogLines(env, lastLines(lines, kBuildTailLines));
  }
  auto c = explainBuildFailure(log);
  env.term.out << "\n";
  if (c) {
    steps.bad(c->what);
    steps.detail(c->why);
  } else {
    steps.note("no known cause for this one — the last lines above are the build's own words.");
  }
}

}  // namespace vorlik
