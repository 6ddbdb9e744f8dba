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
// a run the checks could not finish (not signed in, unreachable) is a failure.
Json doctorOf(Env& env, ToolCall& call, const std::string& folder) {
  Result<DoctorReport> report;
  {
    FollowedRun followed(env, call);
    report = runDoctorChecks(env, folder);
    if (report && !report->error) {
      followed.finished();
    }
  }
  if (!report) {
    return failureOf(report.error());
  }
  if (report->error) {
    return failureOf(*report->error);
  }
  return toolResult(Json(doctorReportJson(*report)));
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
Json deployOf(Env& env, ToolCall& call, const std::string& folder) {
  ToolArgs args(call.arguments);
  DeployOptions opts{.name = args.text("name"), .project = args.text("project"), .guided = true};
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
           {"log_tail", plainLines(outcome.logTail)}};
  Json r = toolResult(std::move(out));
  r["isError"] = !outcome.ok;
  return r;
}

}  // namespace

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
            CallScope scope(*h, c, h->workingDirectory().value_or("/"));
            return whoami(scope.env());
          });

  addTool(t,
          tool("doctor", "Check project",
               "Runs the deploy checks on a project folder without uploading or changing "
               "anything.",
               objectSchema(Json{{"path", pathProp()}}),
               objectSchema(Json{{"ok", {{"type", "boolean"}}},
                                 {"failures", {{"type", "integer"}}},
                                 {"findings", {{"type", "array"}}}},
                            {"ok"}),
               true, false, true),
          [h](ToolCall& c) {
            return inFolder(*h, c, [&c](Env& env, const std::string& folder) {
              return doctorOf(env, c, folder);
            });
          });

  addTool(
      t,
      tool("deploy", "Deploy",
           "Builds the project folder on the platform, creating the app on first run, and waits "
           "until it is up.",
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
                             {"log_tail", {{"type", "array"}, {"items", {{"type", "string"}}}}}},
                        {"ok", "exit_code", "app_id", "name", "url", "error", "next", "findings",
                         "log_tail"}),
           false, false, false),
      [h](ToolCall& c) {
        return inFolder(
            *h, c, [&c](Env& env, const std::string& folder) { return deployOf(env, c, folder); });
      });
}

}  // namespace vorlik
