/*
 * Builds the JSON Schema pieces and result shapes the tool files share, reads a call's arguments
 * by type, and wraps requests to the control plane. The schema helpers return fresh objects,
 * except the four shared property getters, which build theirs once and hand back references. Each
 * failure goes through exitCodeFor and agentFailure, so a failed result carries an exit status and
 * a remedy in `next`; failureAt also names the folder and app through withTarget. `tool` leaves a
 * ToolDef's `run` null, and only addTool sets it, so a definition needs addTool before the server
 * can run it.
 */
#include "mcp/tool_kit.h"

#include "core/client.h"
#include "core/exit_codes.h"
#include "mcp/agent_words.h"

namespace vorlik {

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

// A null `properties` becomes an empty object, so a default Json still gives a valid closed
// schema. `required` is written only when it names something, so an empty list adds no member.
Json objectSchema(Json properties, std::vector<std::string> required) {
  Json s{{"type", "object"},
         {"properties", properties.is_null() ? Json::object() : std::move(properties)},
         {"additionalProperties", false}};
  if (!required.empty()) {
    s["required"] = required;
  }
  return s;
}

// Built once, on the first call, in a function-local static. Every tool schema that takes it
// copies this one value.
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

Json stringMap() {
  return Json{{"type", "object"}, {"additionalProperties", {{"type", "string"}}}};
}

Json envOutput() {
  return objectSchema(Json{{"env", stringMap()}}, {"env"});
}

Json findingSchema() {
  return Json{{"type", "object"},
              {"properties",
               {{"step", {{"type", "string"}}},
                {"level", {{"type", "string"}, {"enum", {"ok", "fixed", "warn", "fail", "note"}}}},
                {"text", {{"type", "string"}}},
                {"detail", {{"type", "string"}}}}},
              {"required", {"step", "level", "text"}}};
}

// `run` stays null here; addTool fills it in.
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

void addTool(std::vector<ToolDef>& tools, ToolDef def, std::function<Json(ToolCall&)> run) {
  def.run = std::move(run);
  tools.push_back(std::move(def));
}

// exitCodeFor picks the status, and agentFailure words the error text for that status, giving both
// the error and its remedy.
Json failureOf(const Error& e) {
  int code = exitCodeFor(e);
  AgentFailure told = agentFailure(e.text(), code);
  return toolFailure(told.error, code, told.next);
}

// A target that is not an object is replaced by an empty one, so "error" and "needs_confirm" can
// always be set. For example, what "Removal of app x" gives the error "Removal of app x; call
// again with confirm: true to go ahead".
Json needsConfirm(std::string_view what, Json target) {
  Json v = target.is_object() ? std::move(target) : Json::object();
  v["error"] = std::string(what) + "; call again with confirm: true to go ahead";
  v["needs_confirm"] = true;
  return toolError(std::move(v));
}

// A key of another type reads as absent, the same as a missing one.
std::string ToolArgs::text(std::string_view key) const {
  auto it = args_.find(key);
  return it != args_.end() && it->is_string() ? it->get<std::string>() : "";
}

bool ToolArgs::flag(std::string_view key) const {
  auto it = args_.find(key);
  return it != args_.end() && it->is_boolean() && it->get<bool>();
}

// Any JSON number is read through get<int64_t>. A missing or non-number key returns `fallback`:
// with a fallback of 50, an absent key gives 50.
int64_t ToolArgs::integer(std::string_view key, int64_t fallback) const {
  auto it = args_.find(key);
  return it != args_.end() && it->is_number() ? it->get<int64_t>() : fallback;
}

// Elements that are not strings are skipped rather than refused, so ["a", 1, "b"] reads as {"a",
// "b"}.
std::vector<std::string> ToolArgs::strings(std::string_view key) const {
  std::vector<std::string> out;
  if (auto it = args_.find(key); it != args_.end() && it->is_array()) {
    for (const Json& v : *it) {
      if (v.is_string()) {
        out.push_back(v.get<std::string>());
      }
    }
  }
  return out;
}

// Unlike the typed readers, this returns the value whatever its type, null included.
Json ToolArgs::value(std::string_view key, Json fallback) const {
  auto it = args_.find(key);
  return it != args_.end() ? *it : std::move(fallback);
}

Json confirmedOr(const ToolCall& call, bool needed, std::string_view what,
                 const std::function<Json()>& run) {
  // Only a boolean true counts, because the value is read through flag; the string "true" still
  // gets the refusal.
  if (needed && !ToolArgs(call.arguments).flag("confirm")) {
    return needsConfirm(what);
  }
  return run();
}

Result<std::string> callFolder(const ToolHost& host, const Json& args) {
  // An absent or non-string `path` reaches folderFor as "".
  return host.workspace->folderFor(ToolArgs(args).text("path"));
}

// The order matters. The server's overrides are cleared first, and the call's own app and project
// are set after that, so explicit arguments win over both the server defaults and the folder's
// link.
void applyCallTarget(Env& env, const Json& args) {
  ToolArgs a(args);
  // A call that names its own folder means that folder's app and project, not the server's.
  if (!a.text("path").empty()) {
    env.options.appOverride.clear();
    env.options.projectOverride.clear();
  }
  if (std::string app = a.text("app"); !app.empty()) {
    env.options.appOverride = app;
  }
  if (std::string project = a.text("project"); !project.empty()) {
    env.options.projectOverride = project;
  }
}

// A value that is not an object is wrapped, so 5 becomes {"value": 5, "folder": …}. An existing
// "folder" member is overwritten. An empty `app` leaves any "app" already in `doc` as it was.
Json withTarget(Json doc, const std::string& folder, const std::string& app) {
  if (!doc.is_object()) {
    doc = Json{{"value", std::move(doc)}};
  }
  doc["folder"] = folder;
  if (!app.empty()) {
    doc["app"] = app;
  }
  return doc;
}

Json failureAt(const Error& e, const std::string& folder, const std::string& app) {
  int code = exitCodeFor(e);
  AgentFailure told = agentFailure(e.text(), code);
  // Built as an object, not through toolFailure, so withTarget can add the folder and app before
  // toolError marks it failed.
  return toolError(withTarget(
      Json{{"error", std::move(told.error)}, {"exit_code", code}, {"next", std::move(told.next)}},
      folder, app));
}

// "app" and "folder" are always added to both the properties and the required list.
Json appOutput(Json properties, std::vector<std::string> required) {
  properties["app"] = stringProp("The app acted on (its id)");
  properties["folder"] = stringProp("The folder the call acted in");
  required.emplace_back("app");
  required.emplace_back("folder");
  return objectSchema(std::move(properties), std::move(required));
}

// An empty body gives null and parseable JSON gives its value. Anything else is kept as a string,
// so "not found" stays the text "not found".
Json decodedBody(const std::string& body) {
  if (body.empty()) {
    return Json(nullptr);
  }
  if (auto j = parseJson(body)) {
    return *j;
  }
  return Json(body);
}

// A call error becomes the unexpected value. Any other answer succeeds, even one with an empty
// body, which decodes to null.
Result<Json> request(Env& env, std::string_view method, const std::string& path, const Json* body) {
  CallResult r = call(env, method, path, body);
  if (r.error) {
    return std::unexpected(*r.error);
  }
  return decodedBody(r.body);
}

// A failure of contextConfig passes through unchanged; only a successful context gets its AppID
// replaced.
Result<ProjectConfig> appContext(Env& env, const std::string& id) {
  auto ctx = contextConfig(env);
  if (ctx) {
    ctx->AppID = id;
  }
  return ctx;
}

// Keys are kept and only the values are replaced.
Json maskedEnv(const std::map<std::string, std::string>& env, bool reveal) {
  Json out = Json::object();
  for (const auto& [k, v] : env) {
    out[k] = reveal ? v : "***";
  }
  return out;
}

}  // namespace vorlik
