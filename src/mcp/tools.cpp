#include "mcp/tools.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "apps/app_commands.h"
#include "apps/databases.h"
#include "core/account_store.h"
#include "core/client.h"
#include "core/config.h"
#include "core/exit_codes.h"
#include "deploy/deploy.h"
#include "deploy/preflight.h"
#include "mcp/run_progress.h"
#include "resources/catalogue.h"
#include "util/text.h"
#include "util/url.h"
#include "watch/status.h"

namespace vorlik {
namespace {

// ---- schemas

Json stringProp(std::string_view description) {
  return Json{{"type", "string"}, {"description", std::string(description)}};
}

Json boolProp(std::string_view description) {
  return Json{{"type", "boolean"}, {"description", std::string(description)}};
}

Json intProp(std::string_view description, int64_t min, int64_t max) {
  return Json{{"type", "integer"},
              {"description", std::string(description)},
              {"minimum", min},
              {"maximum", max}};
}

Json objectSchema(Json properties, std::vector<std::string> required = {}) {
  Json s{{"type", "object"},
         {"properties", properties.is_null() ? Json::object() : std::move(properties)},
         {"additionalProperties", false}};
  if (!required.empty()) {
    s["required"] = required;
  }
  return s;
}

const Json& appProp() {
  static const Json p = stringProp("App name or id; default: the app linked to `path`");
  return p;
}

const Json& pathProp() {
  static const Json p = stringProp(
      "Project folder, relative to the server's working directory; default: that directory");
  return p;
}

const Json& confirmProp() {
  static const Json p =
      boolProp("Must be true for a destructive change; without it nothing is sent");
  return p;
}

const Json& revealProp() {
  static const Json p = boolProp("Show secret values instead of \"***\"");
  return p;
}

// One line of a step report, as entryJson writes it.
Json findingSchema() {
  return Json{{"type", "object"},
              {"properties",
               {{"step", {{"type", "string"}}},
                {"level", {{"type", "string"}, {"enum", {"ok", "fixed", "warn", "fail", "note"}}}},
                {"text", {{"type", "string"}}},
                {"detail", {{"type", "string"}}}}},
              {"required", {"step", "level", "text"}}};
}

Json stringMap() {
  return Json{{"type", "object"}, {"additionalProperties", {{"type", "string"}}}};
}

// ---- results

Json failureOf(const Error& e) {
  int code = exitCodeFor(e);
  return toolFailure(e.text(), code, remedyFor(code));
}

Json needsConfirm(std::string_view what) {
  Json v{{"error", std::string(what) + "; call again with confirm: true to go ahead"},
         {"needs_confirm", true}};
  Json r = toolResult(std::move(v));
  r["isError"] = true;
  return r;
}

bool flag(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::string text(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

// The folder a call acts in: `path` read against the server's directory.
Result<std::string> callFolder(const ToolHost& host, const Json& args) {
  auto base = host.workingDirectory();
  if (!base) {
    return base;
  }
  std::string p = text(args, "path");
  if (p.empty()) {
    return base;
  }
  std::string full = p.starts_with("/") ? p : *base + "/" + p;
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) {
    return errorf("argument \"path\": " + p + " does not exist");
  }
  if (!S_ISDIR(st.st_mode)) {
    return errorf("argument \"path\": " + p + " is not a directory");
  }
  return full;
}

// Runs `body` in a fresh Env for the call; a failure becomes a failed result.
template <typename F>
Json inCall(const ToolHost& host, ToolCall& call, F&& body) {
  auto folder = callFolder(host, call.arguments);
  if (!folder) {
    return toolArgumentError(folder.error().text());
  }
  CallScope scope(host, call, *folder);
  Env& env = scope.env();
  if (std::string app = text(call.arguments, "app"); !app.empty()) {
    env.options.appOverride = app;
  }
  if (std::string project = text(call.arguments, "project"); !project.empty()) {
    env.options.projectOverride = project;
  }
  Result<Json> r = body(env);
  if (!r) {
    return failureOf(r.error());
  }
  return toolResult(std::move(*r));
}

Result<Json> decodedBody(const std::string& body) {
  if (body.empty()) {
    return Json(nullptr);
  }
  if (auto j = parseJson(body)) {
    return *j;
  }
  return Json(body);
}

// GET/POST/… of a control-plane path, the answer decoded.
Result<Json> request(Env& env, std::string_view method, const std::string& path,
                     const Json* body = nullptr) {
  CallResult r = call(env, method, path, body);
  if (r.error) {
    return std::unexpected(*r.error);
  }
  return decodedBody(r.body);
}

Json maskedEnv(const std::map<std::string, std::string>& env, bool reveal) {
  Json out = Json::object();
  for (const auto& [k, v] : env) {
    out[k] = reveal ? v : "***";
  }
  return out;
}

// ---- tools

Json whoami(Env& env) {
  auto who = identify(env);
  if (!who) {
    // Unlike the -json form, an agent needs "not signed in" as a failure.
    Error e = who.error();
    int code = exitCodeFor(e);
    return toolFailure(e.text(), code, remedyFor(code));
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

Result<Json> statusOf(Env& env) {
  auto app = resolveApp(env);
  if (!app) {
    return std::unexpected(app.error());
  }
  auto ctx = contextConfig(env);
  if (!ctx) {
    return std::unexpected(ctx.error());
  }
  ProjectConfig link = *ctx;
  link.AppID = *app;
  auto s = fetchStatusData(env, link);
  if (!s) {
    return std::unexpected(s.error());
  }
  Json events = Json::array();
  for (const StatusEvent& e : s->Events) {
    events.push_back(Json{{"type", e.Type},
                          {"reason", e.Reason},
                          {"message", e.Message},
                          {"timestamp", e.Timestamp}});
  }
  return Json{{"status", s->Status},
              {"ready_replicas", s->ReadyReplicas},
              {"desired_replicas", s->DesiredReplicas},
              {"deployment", {{"id", s->DepID}, {"status", s->DepStatus}}},
              {"build", {{"status", s->BuildStatus}, {"log_tail", s->BuildLog}}},
              {"events", std::move(events)}};
}

Result<Json> logsOf(Env& env, int64_t lines) {
  auto path = resolvedAppPath(env, "/logs");
  if (!path) {
    return std::unexpected(path.error());
  }
  auto body = request(env, "GET", *path);
  if (!body) {
    return body;
  }
  std::string logs;
  if (body->is_object() && body->contains("logs") && (*body)["logs"].is_string()) {
    logs = (*body)["logs"].get<std::string>();
  }
  std::vector<std::string> all;
  size_t start = 0;
  while (start < logs.size()) {
    size_t nl = logs.find('\n', start);
    size_t end = nl == std::string::npos ? logs.size() : nl;
    all.push_back(logs.substr(start, end - start));
    start = end + 1;
  }
  size_t from = all.size() > static_cast<size_t>(lines) ? all.size() - lines : 0;
  return Json{{"lines", std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from),
                                                 all.end())}};
}

Result<Json> urlOf(Env& env) {
  auto path = resolvedAppPath(env, "/ingress-url");
  if (!path) {
    return std::unexpected(path.error());
  }
  auto body = request(env, "GET", *path);
  if (!body) {
    return body;
  }
  Json out{{"url", ""}, {"internal_endpoint", ""}};
  if (body->is_object()) {
    for (const char* key : {"url", "internal_endpoint"}) {
      if (body->contains(key) && (*body)[key].is_string()) {
        out[key] = (*body)[key];
      }
    }
  }
  if (out["url"] == "" && out["internal_endpoint"] == "") {
    return errorf("no public URL for this app yet");
  }
  return out;
}

Result<std::map<std::string, std::string>> appEnv(Env& env, std::string& path) {
  std::string id;
  auto p = resolvedAppPath(env, "", &id);
  if (!p) {
    return std::unexpected(p.error());
  }
  path = *p;
  auto app = fetchApp(env, id);
  if (!app) {
    return std::unexpected(app.error());
  }
  return app->Env;
}

Result<Json> changeEnv(Env& env, const Json& set, const std::vector<std::string>& unset) {
  std::string path;
  auto current = appEnv(env, path);
  if (!current) {
    return std::unexpected(current.error());
  }
  for (const auto& [k, v] : set.items()) {
    (*current)[k] = v.get<std::string>();
  }
  for (const std::string& k : unset) {
    current->erase(k);
  }
  Json body = {{"env", *current}};
  if (auto r = request(env, "PATCH", path, &body); !r) {
    return r;
  }
  return Json{{"env", maskedEnv(*current, false)}};
}

Result<Json> domainsOf(Env& env) {
  auto path = resolvedAppPath(env, "/domains");
  if (!path) {
    return std::unexpected(path.error());
  }
  auto body = request(env, "GET", *path);
  if (!body) {
    return body;
  }
  if (body->is_object() && body->contains("domains")) {
    return Json{{"domains", (*body)["domains"]}};
  }
  return Json{{"domains", body->is_array() ? *body : Json::array()}};
}

Result<Json> addDomain(Env& env, const std::string& domain) {
  std::string id;
  auto path = resolvedAppPath(env, "/domains", &id);
  if (!path) {
    return std::unexpected(path.error());
  }
  Json body = {{"domain", domain}};
  if (auto r = request(env, "POST", *path, &body); !r) {
    return r;
  }
  Json out{{"domain", domain}};
  std::string address = ingressTarget(env, id);
  if (!address.empty()) {
    out["dns"] = Json{{"type", "A"}, {"name", domain}, {"value", address}};
  } else {
    out["dns"] = nullptr;
  }
  return out;
}

Result<Json> removeDomain(Env& env, const std::string& domain) {
  auto path = resolvedAppPath(env, "/domains/");
  if (!path) {
    return std::unexpected(path.error());
  }
  auto seg = pathSegment(domain);
  if (!seg) {
    return std::unexpected(seg.error());
  }
  if (auto r = request(env, "DELETE", *path + *seg); !r) {
    return r;
  }
  return Json{{"removed", domain}};
}

// A database's settings as the .env lines `db add` prints them, name to value.
std::map<std::string, std::string> databaseVars(const DatabaseCredentials& c) {
  auto vars = databaseEnvVars(c);
  return {vars.begin(), vars.end()};
}

Result<Json> databaseEnv(Env& env, const std::string& id, bool reveal) {
  auto ctx = contextConfig(env);
  if (!ctx) {
    return std::unexpected(ctx.error());
  }
  auto creds = fetchDatabaseCredentials(env, *ctx, id);
  if (!creds) {
    return std::unexpected(creds.error());
  }
  return Json{{"env", maskedEnv(databaseVars(*creds), reveal)}};
}

const Resource* kindOf(const Json& args) {
  return findResource(text(args, "kind"));
}

std::string verbsOf(const Resource& r) {
  std::string out;
  for (const VerbLetter& v : verbLetters) {
    if (r.has(v.verb)) {
      out += (out.empty() ? "" : " ") + std::string(v.word);
    }
  }
  return out;
}

Json resourceKinds() {
  Json kinds = Json::array();
  for (const Resource& r : catalogue()) {
    Json verbs = Json::array();
    for (const VerbLetter& v : verbLetters) {
      if (r.has(v.verb)) {
        verbs.push_back(std::string(v.word));
      }
    }
    for (const Action& a : r.actions) {
      verbs.push_back(std::string(a.name));
    }
    Json fields = Json::array();
    for (std::string_view c : r.columns) {
      fields.push_back(std::string(c));
    }
    kinds.push_back(Json{{"kind", std::string(r.name)},
                         {"path", std::string(r.path)},
                         {"verbs", std::move(verbs)},
                         {"fields", std::move(fields)}});
  }
  return Json{{"kinds", std::move(kinds)}};
}

Result<std::string> itemPath(const Resource& r, const std::string& id) {
  auto seg = pathSegment(id);
  if (!seg) {
    return seg;
  }
  return std::string(r.path) + "/" + *seg;
}

Result<Json> resourceGet(Env& env, const Resource& r, const std::string& id) {
  if (id.empty()) {
    if (!r.has(Verb::List)) {
      return errorf(std::string(r.name) + " cannot be listed; pass an id");
    }
    return request(env, "GET", std::string(r.path));
  }
  if (!r.has(Verb::Get)) {
    return errorf(std::string(r.name) + " has no get");
  }
  auto path = itemPath(r, id);
  if (!path) {
    return std::unexpected(path.error());
  }
  return request(env, "GET", *path);
}

Result<Json> resourceChange(Env& env, const Resource& r, const std::string& verb,
                            const std::string& id, const Json& fields) {
  auto needId = [&]() -> Result<std::string> {
    if (id.empty()) {
      return errorf("argument \"id\" is needed for " + verb);
    }
    return itemPath(r, id);
  };
  if (verb == "create" && r.has(Verb::Create)) {
    return request(env, "POST", std::string(r.path), &fields);
  }
  if (verb == "update" && r.has(Verb::Update)) {
    auto path = needId();
    if (!path) {
      return std::unexpected(path.error());
    }
    return request(env, "PATCH", *path, &fields);
  }
  if (verb == "delete" && r.has(Verb::Delete)) {
    auto path = needId();
    if (!path) {
      return std::unexpected(path.error());
    }
    return request(env, "DELETE", *path);
  }
  for (const Action& a : r.actions) {
    if (a.name == verb) {
      auto path = needId();
      if (!path) {
        return std::unexpected(path.error());
      }
      return request(env, a.method, *path + std::string(a.path), a.takesFields ? &fields : nullptr);
    }
  }
  return errorf("argument \"verb\": " + std::string(r.name) + " has no verb " + verb + " (it has " +
                verbsOf(r) + ")");
}

Result<Json> rawApi(Env& env, const std::string& method, const std::string& path,
                    const Json& args) {
  std::optional<std::string> body;
  if (auto b = args.find("body"); b != args.end()) {
    body = b->is_string() ? b->get<std::string>() : encodeJson(*b);
  }
  auto ctx = contextConfig(env);
  if (!ctx) {
    return std::unexpected(ctx.error());
  }
  auto resp = apiRequest(env, *ctx, method, path, std::move(body));
  if (!resp) {
    return std::unexpected(resp.error());
  }
  if (resp->status >= 400) {
    Error e(method + " " + path + ": " + apiError(resp->body, resp->status));
    if (resp->status == 401) {
      e = fail(ExitCode::NotSignedIn, std::move(e));
    }
    return std::unexpected(e);
  }
  auto decoded = decodedBody(resp->body);
  return Json{{"status", resp->status}, {"body", *decoded}};
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return s;
}

ToolDef tool(std::string name, std::string title, std::string description, Json input, Json output,
             bool readOnly, bool destructive, bool idempotent) {
  return ToolDef{.name = std::move(name),
                 .title = std::move(title),
                 .description = std::move(description),
                 .inputSchema = std::move(input),
                 .outputSchema = std::move(output),
                 .readOnly = readOnly,
                 .destructive = destructive,
                 .idempotent = idempotent,
                 .openWorld = true,
                 .run = nullptr};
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
  DeployOptions opts{.name = text(call.arguments, "name"),
                     .project = text(call.arguments, "project"),
                     .guided = true};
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

Json envOutput() {
  return objectSchema(Json{{"env", stringMap()}}, {"env"});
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

Result<Json> databaseAdded(Env& env, const DbAddOptions& opts, bool reveal) {
  auto added = addDatabase(env, opts);
  if (!added) {
    return std::unexpected(added.error());
  }
  return Json{{"database", added->id},
              {"name", added->name},
              {"env", maskedEnv(databaseVars(added->credentials), reveal)}};
}

}  // namespace

std::string serverInstructions() {
  return "Deploys and runs apps on the vorlik platform as the signed-in account. Read tools "
         "(whoami, doctor, status, logs, app_url, env_get, domains, db_env, resource_get) change "
         "nothing; "
         "deploy builds the project folder and waits until the app is up. Tools that remove or "
         "scale to zero need confirm: true and send nothing without it. Secret values are shown "
         "as \"***\" unless reveal: true.";
}

// A table of tools, one entry each: long by nature.
// NOLINTNEXTLINE(readability-function-size)
std::vector<ToolDef> vorlikTools(const ToolHost& host) {
  const ToolHost* h = &host;
  std::vector<ToolDef> t;
  auto add = [&](ToolDef d, std::function<Json(ToolCall&)> run) {
    d.run = std::move(run);
    t.push_back(std::move(d));
  };

  add(tool("whoami", "Who am I", "Which account and project this server's token acts as.",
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
        auto folder = callFolder(*h, c.arguments);
        CallScope scope(*h, c, folder.value_or("/"));
        return whoami(scope.env());
      });

  add(tool("doctor", "Check project",
           "Runs the deploy checks on a project folder without uploading or changing anything.",
           objectSchema(Json{{"path", pathProp()}}),
           objectSchema(Json{{"ok", {{"type", "boolean"}}},
                             {"failures", {{"type", "integer"}}},
                             {"findings", {{"type", "array"}}}},
                        {"ok"}),
           true, false, true),
      [h](ToolCall& c) {
        auto folder = callFolder(*h, c.arguments);
        if (!folder) {
          return toolArgumentError(folder.error().text());
        }
        CallScope scope(*h, c, *folder);
        return doctorOf(scope.env(), c, *folder);
      });

  add(tool("deploy", "Deploy",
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
        auto folder = callFolder(*h, c.arguments);
        if (!folder) {
          return toolArgumentError(folder.error().text());
        }
        CallScope scope(*h, c, *folder);
        return deployOf(scope.env(), c, *folder);
      });

  add(tool("status", "App status",
           "One snapshot of an app: replicas, latest deployment, build and recent events.",
           objectSchema(Json{{"app", appProp()}, {"path", pathProp()}}),
           objectSchema(Json{{"status", {{"type", "string"}}},
                             {"ready_replicas", {{"type", "integer"}}},
                             {"desired_replicas", {{"type", "integer"}}},
                             {"deployment", {{"type", "object"}}},
                             {"build", {{"type", "object"}}},
                             {"events", {{"type", "array"}}}},
                        {"status", "ready_replicas", "desired_replicas"}),
           true, false, true),
      [h](ToolCall& c) { return inCall(*h, c, statusOf); });

  add(tool("logs", "App logs", "The last lines of an app's container logs.",
           objectSchema(
               Json{{"app", appProp()},
                    {"path", pathProp()},
                    {"lines", intProp("How many lines, from the end (default 200)", 1, 10000)}}),
           objectSchema(Json{{"lines", {{"type", "array"}, {"items", {{"type", "string"}}}}}},
                        {"lines"}),
           true, false, true),
      [h](ToolCall& c) {
        int64_t lines = c.arguments.value("lines", int64_t{200});
        return inCall(*h, c, [lines](Env& env) { return logsOf(env, lines); });
      });

  add(tool("app_url", "App URL", "The public URL of an app, or its internal endpoint.",
           objectSchema(Json{{"app", appProp()}, {"path", pathProp()}}),
           objectSchema(
               Json{{"url", {{"type", "string"}}}, {"internal_endpoint", {{"type", "string"}}}},
               {"url", "internal_endpoint"}),
           true, false, true),
      [h](ToolCall& c) { return inCall(*h, c, urlOf); });

  add(tool("env_get", "Read environment",
           "An app's environment variables, values masked unless revealed.",
           objectSchema(Json{{"app", appProp()}, {"path", pathProp()}, {"reveal", revealProp()}}),
           envOutput(), true, false, true),
      [h](ToolCall& c) {
        bool reveal = flag(c.arguments, "reveal");
        return inCall(*h, c, [reveal](Env& env) -> Result<Json> {
          std::string path;
          auto e = appEnv(env, path);
          if (!e) {
            return std::unexpected(e.error());
          }
          return Json{{"env", maskedEnv(*e, reveal)}};
        });
      });

  add(tool("env_set", "Set environment",
           "Sets environment variables of an app; they apply at the next deploy or redeploy.",
           objectSchema(Json{{"app", appProp()},
                             {"path", pathProp()},
                             {"set",
                              {{"type", "object"},
                               {"description", "Variables to set, name to value"},
                               {"additionalProperties", {{"type", "string"}}}}}},
                        {"set"}),
           envOutput(), false, false, true),
      [h](ToolCall& c) {
        Json set = c.arguments["set"];
        return inCall(*h, c, [set](Env& env) { return changeEnv(env, set, {}); });
      });

  add(tool("env_unset", "Unset environment", "Removes environment variables from an app.",
           objectSchema(Json{{"app", appProp()},
                             {"path", pathProp()},
                             {"keys",
                              {{"type", "array"},
                               {"description", "Names of the variables to remove"},
                               {"items", {{"type", "string"}}}}},
                             {"confirm", confirmProp()}},
                        {"keys"}),
           envOutput(), false, true, true),
      [h](ToolCall& c) {
        auto keys = c.arguments["keys"].get<std::vector<std::string>>();
        if (!flag(c.arguments, "confirm")) {
          std::string names;
          for (const std::string& k : keys) {
            names += (names.empty() ? "" : ", ") + k;
          }
          return needsConfirm("would remove the environment variables " + names);
        }
        return inCall(*h, c, [keys](Env& env) { return changeEnv(env, Json::object(), keys); });
      });

  add(tool("scale", "Scale app", "Sets an app's replica count and rolls it out.",
           objectSchema(Json{{"app", appProp()},
                             {"path", pathProp()},
                             {"replicas", intProp("Replica count (0 stops the app)", 0, 1000)},
                             {"confirm", confirmProp()}},
                        {"replicas"}),
           Json(nullptr), false, true, true),
      [h](ToolCall& c) {
        int64_t n = c.arguments["replicas"].get<int64_t>();
        if (n == 0 && !flag(c.arguments, "confirm")) {
          return needsConfirm("scaling to 0 would stop every replica of the app");
        }
        return inCall(*h, c, [n](Env& env) -> Result<Json> {
          auto path = resolvedAppPath(env, "");
          if (!path) {
            return std::unexpected(path.error());
          }
          Json body = {{"replicas", n}};
          auto patched = request(env, "PATCH", *path, &body);
          if (!patched) {
            return patched;
          }
          return request(env, "POST", *path + "/deploy");
        });
      });

  add(tool("redeploy", "Redeploy", "Rolls an app out again with its current settings.",
           objectSchema(Json{{"app", appProp()}, {"path", pathProp()}}), Json(nullptr), false,
           false, false),
      [h](ToolCall& c) {
        return inCall(*h, c, [](Env& env) -> Result<Json> {
          auto path = resolvedAppPath(env, "/deploy");
          if (!path) {
            return std::unexpected(path.error());
          }
          return request(env, "POST", *path);
        });
      });

  add(tool("domains", "List domains", "The host names an app answers on.",
           objectSchema(Json{{"app", appProp()}, {"path", pathProp()}}),
           objectSchema(Json{{"domains", {{"type", "array"}}}}, {"domains"}), true, false, true),
      [h](ToolCall& c) { return inCall(*h, c, domainsOf); });

  add(tool("domain_add", "Add domain",
           "Adds a host name to an app and says which DNS record to create.",
           objectSchema(Json{{"app", appProp()},
                             {"path", pathProp()},
                             {"domain", stringProp("Host name, e.g. www.example.com")}},
                        {"domain"}),
           objectSchema(
               Json{{"domain", {{"type", "string"}}}, {"dns", {{"type", {"object", "null"}}}}},
               {"domain"}),
           false, false, false),
      [h](ToolCall& c) {
        std::string d = text(c.arguments, "domain");
        return inCall(*h, c, [d](Env& env) { return addDomain(env, d); });
      });

  add(tool("domain_remove", "Remove domain", "Removes a host name from an app.",
           objectSchema(Json{{"app", appProp()},
                             {"path", pathProp()},
                             {"domain", stringProp("Host name to remove")},
                             {"confirm", confirmProp()}},
                        {"domain"}),
           objectSchema(Json{{"removed", {{"type", "string"}}}}, {"removed"}), false, true, true),
      [h](ToolCall& c) {
        std::string d = text(c.arguments, "domain");
        if (!flag(c.arguments, "confirm")) {
          return needsConfirm("would remove the domain " + d + " from the app");
        }
        return inCall(*h, c, [d](Env& env) { return removeDomain(env, d); });
      });

  add(tool("db_add", "Add database",
           "Creates a Postgres database for the folder's app and gives its connection settings, "
           "masked unless revealed.",
           objectSchema(Json{{"path", pathProp()},
                             {"workload",
                              {{"type", "string"},
                               {"description", "Workload type (default dev)"},
                               {"enum", {"dev", "production"}}}},
                             {"storage", stringProp("Storage in GB, 1 to 500 (default 10)")},
                             {"reveal", revealProp()}}),
           objectSchema(Json{{"database", {{"type", "string"}}},
                             {"name", {{"type", "string"}}},
                             {"env", stringMap()}},
                        {"database", "env"}),
           false, false, false),
      [h](ToolCall& c) {
        DbAddOptions opts;
        if (std::string w = text(c.arguments, "workload"); !w.empty()) {
          opts.workload = w;
        }
        if (std::string s = text(c.arguments, "storage"); !s.empty()) {
          opts.storage = s;
        }
        bool reveal = flag(c.arguments, "reveal");
        return inCall(*h, c, [opts, reveal](Env& env) { return databaseAdded(env, opts, reveal); });
      });

  add(tool("db_env", "Database settings",
           "The connection settings of a database as environment variables, masked unless "
           "revealed.",
           objectSchema(Json{{"database", stringProp("Database id")}, {"reveal", revealProp()}},
                        {"database"}),
           envOutput(), true, false, true),
      [h](ToolCall& c) {
        std::string id = text(c.arguments, "database");
        bool reveal = flag(c.arguments, "reveal");
        return inCall(*h, c, [id, reveal](Env& env) { return databaseEnv(env, id, reveal); });
      });

  add(tool("resource_kinds", "Resource kinds",
           "The kinds of resource the control plane offers, with their paths, verbs and fields.",
           objectSchema(nullptr), objectSchema(Json{{"kinds", {{"type", "array"}}}}, {"kinds"}),
           true, false, true),
      [](ToolCall&) { return toolResult(resourceKinds()); });

  add(tool("resource_get", "Read resources", "Lists the resources of a kind, or reads one by id.",
           objectSchema(Json{{"kind", stringProp("Resource kind, as resource_kinds names it")},
                             {"id", stringProp("Resource id; none lists the kind")}},
                        {"kind"}),
           Json(nullptr), true, false, true),
      [h](ToolCall& c) {
        const Resource* r = kindOf(c.arguments);
        if (r == nullptr) {
          return toolArgumentError("argument \"kind\": no resource kind " +
                                   text(c.arguments, "kind"));
        }
        std::string id = text(c.arguments, "id");
        return inCall(*h, c, [r, id](Env& env) { return resourceGet(env, *r, id); });
      });

  add(tool(
          "resource_change", "Change resource",
          "Creates, updates, deletes or runs an action on a resource.",
          objectSchema(Json{{"kind", stringProp("Resource kind, as resource_kinds names it")},
                            {"verb", stringProp("create, update, delete or an action of the kind")},
                            {"id", stringProp("Resource id (all verbs but create)")},
                            {"fields", {{"type", "object"}, {"description", "Fields to send"}}},
                            {"confirm", confirmProp()}},
                       {"kind", "verb"}),
          Json(nullptr), false, true, false),
      [h](ToolCall& c) {
        const Resource* r = kindOf(c.arguments);
        if (r == nullptr) {
          return toolArgumentError("argument \"kind\": no resource kind " +
                                   text(c.arguments, "kind"));
        }
        std::string verb = text(c.arguments, "verb");
        std::string id = text(c.arguments, "id");
        if (verb == "delete" && !flag(c.arguments, "confirm")) {
          return needsConfirm("would delete " + std::string(r->name) + " " + id);
        }
        Json fields = c.arguments.value("fields", Json::object());
        return inCall(*h, c, [=](Env& env) { return resourceChange(env, *r, verb, id, fields); });
      });

  add(tool("api", "Call the API",
           "Sends one request to the control plane as the signed-in account.",
           objectSchema(Json{{"method",
                              {{"type", "string"},
                               {"description", "HTTP method"},
                               {"enum", {"GET", "POST", "PATCH", "PUT", "DELETE"}}}},
                             {"path", stringProp("Path beginning /api/")},
                             {"body", {{"description", "JSON body to send"}}},
                             {"confirm", confirmProp()}},
                        {"method", "path"}),
           objectSchema(Json{{"status", {{"type", "integer"}}}, {"body", Json::object()}},
                        {"status"}),
           false, true, false),
      [h](ToolCall& c) {
        std::string method = upper(text(c.arguments, "method"));
        std::string apiPath = text(c.arguments, "path");
        if (!apiPath.starts_with("/")) {
          return toolArgumentError("argument \"path\" must begin with /");
        }
        if (method == "DELETE" && !flag(c.arguments, "confirm")) {
          return needsConfirm("would send DELETE " + apiPath);
        }
        Json args = c.arguments;
        args.erase("path");
        ToolCall inner = c;
        inner.arguments = Json::object();
        return inCall(*h, inner, [&](Env& env) { return rawApi(env, method, apiPath, args); });
      });
  return t;
}

Result<std::vector<ToolDef>> selectTools(std::vector<ToolDef> tools, bool readOnly,
                                         std::span<const std::string> names) {
  for (const std::string& n : names) {
    if (std::none_of(tools.begin(), tools.end(), [&](const ToolDef& d) { return d.name == n; })) {
      std::string known;
      for (const ToolDef& d : tools) {
        known += (known.empty() ? "" : ", ") + d.name;
      }
      return errorf("unknown tool " + n + " (tools: " + known + ")");
    }
  }
  std::erase_if(tools, [&](const ToolDef& d) {
    bool named = names.empty() || std::find(names.begin(), names.end(), d.name) != names.end();
    return !named || (readOnly && !d.readOnly);
  });
  return tools;
}

}  // namespace vorlik
