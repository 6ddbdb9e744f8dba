// The tools on one app: its status, logs, URL, environment, scale and domains.
#include "apps/app_commands.h"
#include "core/client.h"
#include "core/config.h"
#include "mcp/tool_kit.h"
#include "util/url.h"
#include "watch/status.h"

namespace vorlik {
namespace {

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

// The last `lines` lines of the app's log, split as `vorlik logs` splits them.
Result<Json> logsOf(Env& env, int64_t lines) {
  auto id = resolveApp(env);
  if (!id) {
    return std::unexpected(id.error());
  }
  auto got = fetchLogLines(env, *id, static_cast<size_t>(lines));
  if (!got) {
    return std::unexpected(got.error());
  }
  return Json{{"lines", std::move(*got)}};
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

// Sets the replica count and rolls the app out with it.
Result<Json> scaleTo(Env& env, int64_t n) {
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

}  // namespace

// A table of tools, one entry each: long by nature.
// NOLINTNEXTLINE(readability-function-size)
void addAppTools(std::vector<ToolDef>& t, const ToolHost& host) {
  const ToolHost* h = &host;
  auto add = [&t](ToolDef d, std::function<Json(ToolCall&)> run) {
    addTool(t, std::move(d), std::move(run));
  };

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
        int64_t lines = ToolArgs(c.arguments).integer("lines", 200);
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
        bool reveal = ToolArgs(c.arguments).revealed();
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
        Json set = ToolArgs(c.arguments).value("set", Json::object());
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
        auto keys = ToolArgs(c.arguments).strings("keys");
        std::string names;
        for (const std::string& k : keys) {
          names += (names.empty() ? "" : ", ") + k;
        }
        return confirmedOr(c, true, "would remove the environment variables " + names, [&] {
          return inCall(*h, c, [keys](Env& env) { return changeEnv(env, Json::object(), keys); });
        });
      });

  add(tool("scale", "Scale app", "Sets an app's replica count and rolls it out.",
           objectSchema(Json{{"app", appProp()},
                             {"path", pathProp()},
                             {"replicas", intProp("Replica count (0 stops the app)", 0, 1000)},
                             {"confirm", confirmProp()}},
                        {"replicas"}),
           Json(nullptr), false, true, true),
      [h](ToolCall& c) {
        int64_t n = ToolArgs(c.arguments).integer("replicas", 0);
        return confirmedOr(c, n == 0, "scaling to 0 would stop every replica of the app", [&] {
          return inCall(*h, c, [n](Env& env) { return scaleTo(env, n); });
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
        std::string d = ToolArgs(c.arguments).text("domain");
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
        std::string d = ToolArgs(c.arguments).text("domain");
        return confirmedOr(c, true, "would remove the domain " + d + " from the app", [&] {
          return inCall(*h, c, [d](Env& env) { return removeDomain(env, d); });
        });
      });
}

}  // namespace vorlik
