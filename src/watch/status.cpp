/*
 * Gathers an app's status for display and follows it on a fixed tick. fetchStatusData needs the
 * /status answer. It adds deployments, the build log and events when they can be read, and a
 * request abandoned by Ctrl+C is the only error from those three. runStatusLoopIn prints the full
 * view once. Each later tick prints a one-line summary plus only the build-log lines not printed
 * yet, counted in `shown`. An InterruptCatch lives for the loop, so Ctrl+C ends it with "Stopped."
 * and no error.
 */
#include "watch/status.h"

#include <time.h>

#include <ostream>

#include "core/client.h"
#include "core/settings.h"
#include "core/terminal.h"
#include "util/json.h"
#include "util/text.h"
#include "watch/interrupt_catch.h"
#include "watch/log_print.h"

namespace vorlik {
namespace {

// The full view's heading spells out this number in its text, so the two change together.
constexpr size_t kFullViewLogLines = 10;
constexpr size_t kFullViewEvents = 5;

// The body of a 200 answer to GET /api/v1/apps/{app}/<what>, decoded as an object; nothing for
// any failure, except that a request Ctrl+C abandoned is an error.
Result<std::optional<Json>> optionalPart(Env& env, const ProjectConfig& link,
                                         std::string_view what) {
  // An id that cannot form a path reads as a missing part here, whereas the /status request treats
  // it as an error.
  auto path = appPath(link.AppID, what);
  if (!path) {
    return std::optional<Json>();
  }
  auto resp = apiRequest(env, link, "GET", *path, std::nullopt);
  if (!resp) {
    // Only a cancelled run turns a failed request into an error; any other transport failure
    // counts as the part being absent.
    if (env.cancel.cancelled()) {
      return std::unexpected(Error::of(errWatchInterrupted));
    }
    return std::optional<Json>();
  }
  if (resp->status != 200) {
    return std::optional<Json>();
  }
  auto obj = decodeJsonObject(resp->body);
  if (!obj) {
    return std::optional<Json>();
  }
  return std::optional<Json>(std::move(*obj));
}

// Formats the wall time as local HH:MM:SS for each refresh's separator. Eight characters plus NUL
// fit the buffer.
std::string clockTime(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local = {};
  localtime_r(&secs, &local);
  char buf[16];
  strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

// Ending on Ctrl+C is not a failure: the loop returns no error.
Status stopped(Env& env) {
  env.term.out << "\nStopped.\n" << std::flush;
  return std::nullopt;
}

// An empty log counts as 0 lines, because splitLogLines would give one empty line for it. A log of
// "a\n" counts 1.
size_t lineCount(std::string_view log) {
  return log.empty() ? 0 : splitLogLines(log).size();
}

// The events of an answer; members that do not decode stay empty.
std::vector<StatusEvent> decodeEvents(const Json& list) {
  // A non-array gives no events. A member that is not an object still adds an empty event, so the
  // count follows the list.
  std::vector<StatusEvent> out;
  if (!list.is_array()) {
    return out;
  }
  for (const Json& e : list) {
    StatusEvent ev;
    if (e.is_object()) {
      readStringField(e, "type", ev.Type);
      readStringField(e, "reason", ev.Reason);
      readStringField(e, "message", ev.Message);
      readStringField(e, "timestamp", ev.Timestamp);
    }
    out.push_back(std::move(ev));
  }
  return out;
}

}  // namespace

Result<StatusData> fetchStatusData(Env& env, const ProjectConfig& link) {
  StatusData s;
  auto path = appPath(link.AppID, "/status");
  if (!path) {
    return std::unexpected(path.error());
  }
  auto resp = apiRequest(env, link, "GET", *path, std::nullopt);
  if (!resp) {
    return std::unexpected(resp.error());
  }
  // The server's body, trimmed and folded onto one line, becomes the error text.
  if (resp->status != 200) {
    return errorf("status failed: " + oneLine(trimSpace(resp->body)));
  }
  // Members that do not decode stay empty, as the others still tell something.
  if (auto obj = decodeJsonObject(resp->body)) {
    readStringField(*obj, "status", s.Status);
    readIntField(*obj, "ready_replicas", s.ReadyReplicas);
    readIntField(*obj, "desired_replicas", s.DesiredReplicas);
  }

  // The three extra parts are fetched one after another. A part that is absent leaves its fields
  // empty, and an abandoned request stops the whole fetch.
  auto deployments = optionalPart(env, link, "/deployments");
  if (!deployments) {
    return std::unexpected(deployments.error());
  }
  if (*deployments) {
    // Only the list's first entry fills DepID and DepStatus. An empty list or a first entry that
    // is not an object leaves them empty.
    const Json& list = (**deployments)["deployments"];
    if (list.is_array() && !list.empty() && list[0].is_object()) {
      readStringField(list[0], "id", s.DepID);
      readStringField(list[0], "status", s.DepStatus);
    }
  }

  auto build = optionalPart(env, link, "/build-log");
  if (!build) {
    return std::unexpected(build.error());
  }
  if (*build) {
    readStringField(**build, "status", s.BuildStatus);
    readStringField(**build, "log", s.BuildLog);
  }

  auto events = optionalPart(env, link, "/events");
  if (!events) {
    return std::unexpected(events.error());
  }
  if (*events) {
    s.Events = decodeEvents((**events)["events"]);
  }
  return s;
}

// Build status and log are shown only inside the deployment block, so without a deployment id they
// are not printed.
std::string renderFullStatus(const Env& env, const StatusData& s) {
  std::string out = "Status: " + paintValue(env, s.Status) + " (" +
                    std::to_string(s.ReadyReplicas) + "/" + std::to_string(s.DesiredReplicas) +
                    " replicas ready)\n";
  if (!s.DepID.empty()) {
    out += "Deployment: " + paintValue(env, s.DepID) + "  status=" + paintValue(env, s.DepStatus) +
           "\n";
    if (!s.BuildStatus.empty()) {
      out += "Build:   " + paintValue(env, s.BuildStatus) + "\n";
    }
    if (!s.BuildLog.empty()) {
      out += "Build log (last 10 lines):\n";
      std::vector<std::string_view> lines = splitLogLines(s.BuildLog);
      size_t from = lines.size() > kFullViewLogLines ? lines.size() - kFullViewLogLines : 0;
      for (size_t i = from; i < lines.size(); ++i) {
        out += "  " + paintDim(env, shownLogLine(env, lines[i])) + "\n";
      }
    }
  }
  if (!s.Events.empty()) {
    out += "Events:\n";
    // Only the last five events are shown, in the order the server listed them.
    size_t from = s.Events.size() > kFullViewEvents ? s.Events.size() - kFullViewEvents : 0;
    for (size_t i = from; i < s.Events.size(); ++i) {
      const StatusEvent& e = s.Events[i];
      out += shownOut(env, "  [" + e.Type + "] " + e.Reason + ": " + e.Message) + "\n";
    }
  }
  return out;
}

// A one-line form for later refreshes; empty fields are painted as they are.
std::string renderStatusSummary(const Env& env, const StatusData& s) {
  return "Status: " + paintValue(env, s.Status) + " (" + std::to_string(s.ReadyReplicas) + "/" +
         std::to_string(s.DesiredReplicas) + ")  Deployment: " + paintValue(env, s.DepID) +
         " status=" + paintValue(env, s.DepStatus) + "  Build: " + paintValue(env, s.BuildStatus) +
         "\n";
}

void printFullStatus(Env& env, const StatusData& s) {
  env.term.out << renderFullStatus(env, s) << std::flush;
}

// Checks the global config and resolves the working directory, then watches the project found
// there.
Status runStatusLoop(Env& env, Args) {
  if (auto cfg = ensureGlobalConfig(env); !cfg) {
    return cfg.error();
  }
  auto dir = env.workingDirectory();
  if (!dir) {
    return dir.error();
  }
  return runStatusLoopIn(env, *dir);
}

namespace {

// A later refresh: the summary, then the build-log lines past the `shown` first ones, which it
// advances. The count never goes down: a shorter log shows lines once it grows past it.
std::string renderLaterRefresh(const Env& env, const StatusData& s, size_t& shown) {
  std::string text = renderStatusSummary(env, s);
  if (lineCount(s.BuildLog) > shown) {
    std::vector<std::string_view> lines = splitLogLines(s.BuildLog);
    for (size_t i = shown; i < lines.size(); ++i) {
      text += "  " + paintDim(env, shownLogLine(env, lines[i])) + "\n";
    }
    shown = lines.size();
  }
  return text;
}

}  // namespace

Status runStatusLoopIn(Env& env, const std::string& root) {
  if (auto cfg = ensureGlobalConfig(env); !cfg) {
    return cfg.error();
  }
  auto link = loadProjectConfig(root);
  if (!link) {
    return link.error();
  }
  // An app id that is empty means the project was never deployed, so there is nothing to watch.
  if (link->AppID.empty()) {
    return Error("no .vorlik/config.json in this directory; run 'vorlik deploy' first");
  }
  // Must be alive before the first request, so Ctrl+C during a fetch or a sleep ends the loop as
  // stopped and not as a failed request.
  InterruptCatch catching(env);
  env.term.out << "Watching status (Ctrl+C to stop).\n";
  const auto refresh = scaledWait(env, kStatusRefresh);
  auto nextTick = env.clock.now() + refresh;
  bool first = true;
  size_t shown = 0;
  for (;;) {
    env.term.out << "\n"
                 << paintDim(env, "--- " + clockTime(env.clock.now()) + " ---") << "\n"
                 << std::flush;
    auto s = fetchStatusData(env, *link);
    if (!s) {
      if (env.cancel.cancelled()) {
        return stopped(env);
      }
      return s.error();
    }
    // The first pass prints the full view and counts its build-log lines, so later refreshes print
    // only lines that come after them.
    if (first) {
      printFullStatus(env, *s);
      shown = lineCount(s->BuildLog);
      first = false;
    } else {
      env.term.out << renderLaterRefresh(env, *s, shown) << std::flush;
    }
    // The cancel check here also catches a Ctrl+C that arrived while the refresh was being
    // printed.
    if (env.cancel.cancelled()) {
      return stopped(env);
    }
    auto now = env.clock.now();
    // Rounded up: a sleep cut to whole milliseconds would wake just before the tick and refresh
    // again at once.
    if (now < nextTick &&
        !env.clock.sleep(std::chrono::ceil<std::chrono::milliseconds>(nextTick - now))) {
      return stopped(env);
    }
    // The ticker keeps its schedule; ticks missed during a slow refresh collapse into one. The
    // tick slept for is over even when the wall clock reads a hair earlier than it.
    now = env.clock.now();
    // For example, with a 5 s refresh, nextTick at 10 s and now at 22 s after a slow fetch, ticks
    // 15 and 20 are skipped and the next is 25. When now equals the tick, it still advances.
    do {
      nextTick += refresh;
    } while (nextTick <= now);
  }
}

}  // namespace vorlik
