// The tools that run the program's long commands on a folder: whoami, doctor and deploy.
#include "apps/app_commands.h"
#include "auth/account_commands.h"
#include "core/client.h"
#include "core/config.h"
#include "core/exit_codes.h"
#include "core/terminal.h"
#include "deploy/deploy.h"
#include "deploy/preflight.h"
#include "mcp/run_progress.h"
#include "mcp/tool_kit.h"
#include "mcp/workspace.h"
#include "util/text.h"
#include "util/url.h"
#include "watch/build_watch.h"
#include "watch/rollout.h"
#include "watch/status.h"

namespace vorlik {
namespace {

// How long deploy_status waits for the app's own answer when it probes the URL.
constexpr std::chrono::seconds kStatusProbeLimit{5};

Json whoami(Env& env) {
  auto info = fetchWhoami(env);
  if (!info) {
    // Unlike the -json form, an agent needs "not signed in" as a failure.
    return failureOf(info.error());
  }
  return toolResult(whoamiJson(*info));
}

// The deploy checks of `folder` as the doctor -json document, each step reported as progress;
// a run the checks could not finish (not signed in, unreachable) is a failure. Nothing is
// written: the files a deploy would write there are named in `would_write`.
Json doctorOf(Env& env, ToolCall& call, const std::string& folder) {
  Result<DoctorReport> report;
  {
    FollowedRun followed(env, call);
    report = runDoctorChecks(env, folder, true);
    if (report && !report->error) {
      followed.finished();
    }
  }
  if (!report) {
    return failureAt(report.error(), folder, "");
  }
  if (report->error) {
    return failureAt(*report->error, folder, "");
  }
  Json doc(doctorReportJson(*report));
  doc["would_write"] = report->wrote;
  doc["folder"] = folder;
  return toolResult(std::move(doc));
}

// The folder a deploy or doctor call acts on: its `path` inside the workspace, never a home
// folder or / (they hold keys and caches nobody means to upload), and named explicitly when the
// server was started in one.
Result<std::string> projectFolder(const ToolHost& host, const Json& args) {
  auto folder = callFolder(host, args);
  if (!folder) {
    return folder;
  }
  std::string home = realPath(host.getenv("HOME"));
  if (isHomeOrRoot(*folder, home)) {
    if (ToolArgs(args).text("path").empty()) {
      return errorf("argument \"path\" is needed: the server runs in " + *folder +
                    ", a home folder or /, not a project; pass the project folder");
    }
    return errorf("argument \"path\": " + *folder + " is a home folder or /, not a project folder");
  }
  return folder;
}

// Runs `body(env, folder)` for a call on a whole project folder (see projectFolder).
template <typename F>
Json inProject(const ToolHost& host, ToolCall& call, F&& body) {
  auto folder = projectFolder(host, call.arguments);
  if (!folder) {
    return toolArgumentError(folder.error().text());
  }
  CallScope scope(host, call, *folder);
  applyCallTarget(scope.env(), call.arguments);
  return body(scope.env(), *folder);
}

// Log lines for a reader that is no terminal.
Json plainLines(const std::vector<std::string>& lines) {
  Json out = Json::array();
  for (const std::string& line : lines) {
    out.push_back(plainLogText(line));
  }
  return out;
}

// What a waiting deploy call answers: ok only when the app is live.
Json deployDoc(DeployOutcome o, const std::string& folder) {
  failUnconfirmed(o.outcome, o.why, o.exitCode, o.error, o.next);
  inAgentWords(o.exitCode, o.error, o.next);
  return Json{{"ok", o.outcome == Outcome::Live},
              {"outcome", std::string(outcomeName(o.outcome))},
              {"cause", o.cause},
              {"exit_code", o.exitCode},
              {"app_id", o.appID},
              {"name", o.name},
              {"url", o.url},
              {"error", o.error},
              {"next", o.next},
              {"findings", findingsJson(o.findings)},
              {"log_tail", plainLines(o.logTail)},
              {"folder", folder}};
}

// Why `name` cannot be deployed under in the call's folder: the folder is linked to an app of
// another name, and the platform does not rename apps, so the result would name an app that does
// not exist. None when no name is given, the folder is not linked, or the app is not found (a
// deploy then creates one under this name). The link is the one the call read as it started.
std::optional<std::string> nameConflict(Env& env, const std::string& name) {
  std::string wanted = trimSpace(name);
  const std::optional<ProjectConfig>& link = runContext(env).link;
  if (wanted.empty() || !link || link->AppID.empty()) {
    return std::nullopt;
  }
  auto app = fetchApp(env, link->AppID);
  if (!app || app->Name.empty() || app->Name == wanted) {
    return std::nullopt;
  }
  return "argument \"name\": this folder is linked to app " + app->Name + " (" + link->AppID +
         "), and apps keep their names; leave \"name\" out (or pass \"" + app->Name +
         "\") to deploy to it";
}

// Builds and rolls out the call's folder and waits for the outcome, its steps reported as
// progress. The folder's link, written by the deploy itself, names the app afterwards.
Json deployWaiting(const ToolHost& host, Env& env, ToolCall& call, const std::string& folder,
                   const DeployOptions& opts) {
  // One deploy of a folder at a time: a second one waits, then finds the link the first wrote
  // instead of creating another app.
  auto held = host.locks->lock("folder " + folder, call.cancel);
  if (!held) {
    return failureAt(Error("cancelled"), folder, "");
  }
  DeployOutcome outcome;
  {
    FollowedRun followed(env, call);
    outcome = deployFolder(env, folder, opts);
    if (outcome.outcome == Outcome::Live) {
      followed.finished();
    }
  }
  return markedByOutcome(toolResult(deployDoc(outcome, folder)));
}

// The deploy goes on in a thread of the server's; the call answers once the build is accepted.
Json deployDetached(const ToolHost& host, ToolCall& call, const std::string& folder,
                    const DeployOptions& opts) {
  auto started = startedRun(host, call, folder, RunKind::Deploy, "folder " + folder,
                            [folder, opts](Env& env, RunRecord& record) {
                              DeployOutcome o = deployFolder(env, folder, opts);
                              record.finish(o.outcome, deployDoc(o, folder));
                            });
  if (!started) {
    return failureAt(started.error(), folder, "");
  }
  return markedByOutcome(toolResult(std::move(*started)));
}

Json deployOf(const ToolHost& host, Env& env, ToolCall& call, const std::string& folder) {
  ToolArgs args(call.arguments);
  DeployOptions opts{.name = args.text("name"),
                     .project = args.text("project"),
                     .guided = true,
                     .timeout = watchTimeout(call.arguments)};
  if (auto bad = nameConflict(env, opts.name)) {
    return toolArgumentError(*bad);
  }
  if (waits(call.arguments)) {
    return deployWaiting(host, env, call, folder, opts);
  }
  return deployDetached(host, call, folder, opts);
}

// What the control plane shows of app `id`'s latest build and rollout, as deploy_status answers
// for a run this server did not start: the URL is probed once when a replica is ready.
Result<Json> planeStatusOf(Env& env, const std::string& id, int64_t cursor) {
  auto ctx = contextConfig(env);
  if (!ctx) {
    return std::unexpected(ctx.error());
  }
  ProjectConfig link = *ctx;
  link.AppID = id;
  auto s = fetchStatusData(env, link);
  if (!s) {
    return std::unexpected(s.error());
  }
  std::vector<std::string> lines;
  if (!trimSpace(s->BuildLog).empty()) {
    for (std::string_view l : splitLogLines(s->BuildLog)) {
      lines.push_back(plainLogText(l));
    }
  }
  LinesRead read = linesSince(lines, 0, cursor, kStatusPollLines);
  AppPhase phase = appPhase(s->BuildStatus, s->Status, s->ReadyReplicas, s->DepStatus);
  std::optional<Outcome> outcome = phase.outcome;
  std::string url;
  if (phase.probe) {
    auto ingress = fetchIngressURL(env, id);
    IngressUrl where = ingress ? *ingress : IngressUrl{};
    url = where.url;
    if (!url.empty()) {
      outcome = probedOutcome(probeOnce(env, url, kStatusProbeLimit));
    } else {
      outcome = where.internalEndpoint.empty() ? Outcome::NoUrl : Outcome::Live;
    }
  }
  return Json{{"outcome", outcome ? Json(std::string(outcomeName(*outcome))) : Json(nullptr)},
              {"step", nullptr},
              {"of", nullptr},
              {"title", phase.title},
              {"build_status", s->BuildStatus},
              {"log_lines", std::move(read.lines)},
              {"cursor", read.cursor},
              {"url", url},
              {"app_id", id},
              {"result", nullptr}};
}

// deploy_status: a run of this server's by its handle, else the latest run of this server's for
// the app or folder, else what the control plane shows of the app.
Json deployStatusOf(const ToolHost& host, ToolCall& call) {
  ToolArgs args(call.arguments);
  const int64_t cursor = args.integer("cursor", 0);
  if (std::string handle = args.text("run"); !handle.empty()) {
    auto record = host.runs->find(handle);
    if (!record) {
      return toolArgumentError("argument \"run\": " + handle +
                               " is no run of this server (a handle lasts as long as the server "
                               "that gave it); pass app or path to read the app's latest build");
    }
    Json doc = record->statusJson(cursor);
    doc["run"] = handle;
    doc["folder"] = record->folder();
    return toolResult(std::move(doc));
  }
  return inFolder(host, call, [&](Env& env, const std::string& folder) {
    applyCallTarget(env, call.arguments);
    auto id = resolveApp(env);
    // A folder whose first deploy is still creating its app is found by the folder.
    std::string byFolder = args.text("path").empty() && !args.text("app").empty() ? "" : folder;
    if (auto run = host.runs->latest(id ? *id : "", byFolder)) {
      Json doc = run->second->statusJson(cursor);
      doc["run"] = run->first;
      doc["folder"] = run->second->folder();
      return toolResult(std::move(doc));
    }
    if (!id) {
      return failureAt(id.error(), folder, "");
    }
    auto doc = planeStatusOf(env, *id, cursor);
    if (!doc) {
      return failureAt(doc.error(), folder, *id);
    }
    return toolResult(withTarget(std::move(*doc), folder, ""));
  });
}

}  // namespace

// A table of tools, one entry each: long by nature.
// NOLINTNEXTLINE(readability-function-size)
void addRunTools(std::vector<ToolDef>& t, const ToolHost& host) {
  const ToolHost* h = &host;
  addTool(t,
          tool("whoami", "Who am I", "Which account and project this server's token acts as.",
               objectSchema(nullptr),
               objectSchema(Json{{"account", {{"type", "string"}}},
                                 {"api_url", {{"type", "string"}}},
                                 {"email", {{"type", "string"}}},
                                 {"name", {{"type", "string"}}},
                                 {"project_id", {{"type", "string"}}},
                                 {"project_scoped", {{"type", "boolean"}}},
                                 {"user_id", {{"type", "string"}}}},
                            {"email", "project_id", "user_id"}),
               true, false, true),
          [h](ToolCall& c) {
            // No folder of its own: it runs even where the server's directory is gone.
            std::string base = h->workspace->base();
            CallScope scope(*h, c, base.empty() ? "/" : base);
            return whoami(scope.env());
          });

  addTool(t,
          tool("doctor", "Check project",
               "Runs the deploy checks on a project folder without uploading or writing "
               "anything; names the files (Dockerfile, .dockerignore) a deploy would write.",
               objectSchema(Json{{"path", pathProp()}}),
               objectSchema(Json{{"ok", {{"type", "boolean"}}},
                                 {"failures", {{"type", "integer"}}},
                                 {"findings", {{"type", "array"}}},
                                 {"would_write",
                                  {{"type", "array"},
                                   {"description", "Files a deploy would write into the folder"},
                                   {"items", {{"type", "string"}}}}},
                                 {"folder", stringProp("The folder checked")}},
                            {"ok", "would_write", "folder"}),
               true, false, true),
          [h](ToolCall& c) {
            return inProject(*h, c, [&c](Env& env, const std::string& folder) {
              return doctorOf(env, c, folder);
            });
          });

  addTool(
      t,
      tool("deploy", "Deploy",
           "Builds the project folder on the platform, creating the app on first run, and waits "
           "until it is confirmed live (ok only then; `outcome` says how it ended otherwise). "
           "With wait: false it answers once the build is accepted, with a `run` handle: poll "
           "deploy_status with it. Writes a Dockerfile, a .dockerignore and the folder's link "
           "when missing, and replaces the running version.",
           objectSchema(Json{
               {"path", pathProp()},
               {"name", stringProp("App name on first deploy (default: the folder's); a linked "
                                   "folder's app keeps its own name")},
               {"project", stringProp("Project id (default: the folder's or the account's)")},
               {"wait", waitProp()},
               {"timeout", timeoutProp()}}),
           runResultSchema(Json{{"folder", stringProp("The folder deployed")}}), false, true,
           false),
      [h](ToolCall& c) {
        return inProject(*h, c, [h, &c](Env& env, const std::string& folder) {
          return deployOf(*h, env, c, folder);
        });
      });

  Json outcomeOrNull = runResultSchema(Json::object())["properties"]["outcome"];
  outcomeOrNull["type"] = Json::array({"string", "null"});
  outcomeOrNull["enum"].push_back(nullptr);
  addTool(
      t,
      tool("deploy_status", "Deploy status",
           "Where a deploy is: a run started with wait: false (by its `run` handle), or the "
           "latest build of an app (by `app`, or `path` and its link). `outcome` is null while "
           "it goes on; `log_lines` are the build's lines after `cursor` (at most 200); pass the "
           "returned `cursor` back on the next poll.",
           objectSchema(Json{
               {"run", stringProp("A handle deploy or redeploy gave with wait: "
                                  "false")},
               {"app", appProp()},
               {"path", pathProp()},
               {"cursor", intProp("Build lines already read (default 0)", 0, int64_t{1} << 53)}}),
           objectSchema(
               Json{{"outcome", std::move(outcomeOrNull)},
                    {"step", {{"type", {"integer", "null"}}}},
                    {"of", {{"type", {"integer", "null"}}}},
                    {"title", stringProp("The step the run is in")},
                    {"build_status", {{"type", "string"}}},
                    {"log_lines", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                    {"cursor", {{"type", "integer"}}},
                    {"url", {{"type", "string"}}},
                    {"app_id", {{"type", "string"}}},
                    {"name", {{"type", "string"}}},
                    {"run", {{"type", "string"}}},
                    {"folder", {{"type", "string"}}},
                    {"result",
                     {{"type", {"object", "null"}},
                      {"description", "What a waiting call would have answered, once ended"}}}},
               {"outcome", "step", "of", "title", "build_status", "log_lines", "cursor", "url"}),
           true, false, true),
      [h](ToolCall& c) { return deployStatusOf(*h, c); });
}

}  // namespace vorlik
