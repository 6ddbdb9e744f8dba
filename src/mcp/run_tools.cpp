// The tools that run the program's long commands on a folder: whoami, doctor and deploy.
#include "apps/app_commands.h"
#include "core/account_store.h"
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

namespace vorlik {
namespace {

Json whoami(Env& env) {
  auto who = identify(env);
  if (!who) {
    // Unlike the -json form, an agent needs "not signed in" as a failure.
    return failureOf(who.error());
  }
  auto cfg = ensureGlobalConfig(env);
  std::string active;
  if (auto store = loadAccounts(env)) {
    active = store->Active;
  }
  if (auto chosen = accountOverride(env); chosen && *chosen) {
    active = (*chosen)->Name;
  }
  return toolResult(Json{{"account", active},
                         {"api_url", cfg ? redactURL(cfg->APIURL) : ""},
                         {"email", who->Email},
                         {"name", who->Name},
                         {"project_id", who->project()},
                         {"project_scoped", who->ProjectScoped},
                         {"user_id", who->ID}});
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

// Builds and rolls out the call's folder, its steps reported as progress. The folder's link,
// written by the deploy itself, names the app afterwards.
Json deployOf(const ToolHost& host, Env& env, ToolCall& call, const std::string& folder) {
  ToolArgs args(call.arguments);
  DeployOptions opts{.name = args.text("name"), .project = args.text("project"), .guided = true};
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
    if (outcome.ok) {
      followed.finished();
    }
  }
  Json findings = Json::array();
  for (const Entry& e : outcome.findings) {
    findings.push_back(Json(entryJson(e)));
  }
  Json out{{"ok", outcome.ok},
           {"exit_code", outcome.exitCode},
           {"app_id", outcome.appID},
           {"name", outcome.name},
           {"url", outcome.url},
           {"error", outcome.error},
           {"next", outcome.next},
           {"findings", std::move(findings)},
           {"log_tail", plainLines(outcome.logTail)},
           {"folder", folder}};
  Json r = toolResult(std::move(out));
  r["isError"] = !outcome.ok;
  return r;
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
           "until it is up. Writes a Dockerfile, a .dockerignore and the folder's link when "
           "missing, and replaces the running version.",
           objectSchema(
               Json{{"path", pathProp()},
                    {"name", stringProp("App name on first deploy (default: the folder's)")},
                    {"project", stringProp("Project id (default: the folder's or the "
                                           "account's)")}}),
           objectSchema(Json{{"ok", {{"type", "boolean"}}},
                             {"exit_code", {{"type", "integer"}}},
                             {"app_id", {{"type", "string"}}},
                             {"name", {{"type", "string"}}},
                             {"url", {{"type", "string"}}},
                             {"error", {{"type", "string"}}},
                             {"next", {{"type", "string"}}},
                             {"findings", {{"type", "array"}, {"items", findingSchema()}}},
                             {"log_tail", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                             {"folder", stringProp("The folder deployed")}},
                        {"ok", "exit_code", "app_id", "name", "url", "error", "next", "findings",
                         "log_tail", "folder"}),
           false, true, false),
      [h](ToolCall& c) {
        return inProject(*h, c, [h, &c](Env& env, const std::string& folder) {
          return deployOf(*h, env, c, folder);
        });
      });
}

}  // namespace vorlik
