// The tools on what is not one app: databases, the resource catalogue and the raw API.
#include <algorithm>
#include <iterator>
#include <utility>

#include "apps/databases.h"
#include "core/client.h"
#include "core/config.h"
#include "core/exit_codes.h"
#include "mcp/tool_kit.h"
#include "resources/catalogue.h"
#include "resources/runner.h"
#include "util/url.h"

namespace vorlik {
namespace {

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

// Runs `body(resource)` for the kind the call's `kind` names; an unknown kind is an argument
// error.
template <typename F>
Json withKind(const ToolCall& call, F&& body) {
  std::string kind = ToolArgs(call.arguments).text("kind");
  const Resource* r = findResource(kind);
  if (r == nullptr) {
    return toolArgumentError("argument \"kind\": no resource kind " + kind);
  }
  return body(*r);
}

// The verbs resource_change takes on `r`: the generic changes it has, then its actions.
std::vector<std::string> changeVerbs(const Resource& r) {
  std::vector<std::string> out;
  for (Verb v : {Verb::Create, Verb::Update, Verb::Delete}) {
    for (const VerbLetter& l : verbLetters) {
      if (l.verb == v && r.has(v)) {
        out.emplace_back(l.word);
      }
    }
  }
  for (const Action& a : r.actions) {
    out.emplace_back(a.name);
  }
  return out;
}

// The kinds as an argument: every kind, or only those with a verb resource_change takes.
Json kindProp(bool changeable) {
  Json kinds = Json::array();
  for (const Resource& r : catalogue()) {
    if (!changeable || !changeVerbs(r).empty()) {
      kinds.push_back(std::string(r.name));
    }
  }
  return Json{{"type", "string"},
              {"description", "Resource kind (resource_kinds describes each)"},
              {"enum", std::move(kinds)}};
}

// The verbs of every kind, then one rule per set of verbs naming the kinds that have it, so a
// verb is checked against its kind's before anything is sent.
std::pair<Json, Json> verbSchema() {
  std::vector<std::string> all;
  std::vector<std::pair<std::vector<std::string>, Json>> groups;
  for (const Resource& r : catalogue()) {
    std::vector<std::string> verbs = changeVerbs(r);
    if (verbs.empty()) {
      continue;
    }
    for (const std::string& v : verbs) {
      if (std::find(all.begin(), all.end(), v) == all.end()) {
        all.push_back(v);
      }
    }
    auto g =
        std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == verbs; });
    if (g == groups.end()) {
      groups.emplace_back(verbs, Json::array());
      g = std::prev(groups.end());
    }
    g->second.push_back(std::string(r.name));
  }
  Json rules = Json::array();
  for (auto& [verbs, kinds] : groups) {
    rules.push_back(
        Json{{"if",
              {{"properties", {{"kind", {{"enum", kinds}}}}}, {"required", Json::array({"kind"})}}},
             {"then", {{"properties", {{"verb", {{"enum", verbs}}}}}}}});
  }
  Json prop{{"type", "string"},
            {"description",
             "create, update, delete or an action, as resource_kinds lists the kind's verbs"},
            {"enum", all}};
  return {std::move(prop), std::move(rules)};
}

std::string verbsOf(const Resource& r) {
  std::string out;
  for (const VerbLetter& v : verbLetters) {
    if (r.has(v.verb)) {
      out += (out.empty() ? "" : " ") + std::string(v.word);
    }
  }
  for (const Action& a : r.actions) {
    out += (out.empty() ? "" : " ") + std::string(a.name);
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

// Sends `c` with `fields` when it takes them: the answer decoded.
Result<Json> sent(Env& env, const Result<ResourceCall>& c, const Json* fields = nullptr) {
  if (!c) {
    return std::unexpected(c.error());
  }
  auto answer = sendResourceCall(env, *c, fields);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  return decodedBody(*answer);
}

Result<Json> resourceGet(Env& env, const Resource& r, const std::string& id) {
  if (id.empty()) {
    if (!r.has(Verb::List)) {
      return errorf("argument \"id\" is needed: " + std::string(r.name) + " cannot be listed");
    }
    return sent(env, verbCall(r, Verb::List, id));
  }
  if (!r.has(Verb::Get)) {
    return errorf("argument \"id\": " + std::string(r.name) + " cannot be read one by one; " +
                  "leave \"id\" out to list them");
  }
  return sent(env, verbCall(r, Verb::Get, id));
}

// The generic verb `verb` names when `r` has it.
std::optional<Verb> changeVerb(const Resource& r, const std::string& verb) {
  for (Verb v : {Verb::Create, Verb::Update, Verb::Delete}) {
    for (const VerbLetter& l : verbLetters) {
      if (l.verb == v && l.word == verb && r.has(v)) {
        return v;
      }
    }
  }
  return std::nullopt;
}

Result<Json> resourceChange(Env& env, const Resource& r, const std::string& verb,
                            const std::string& id, const Json& fields) {
  std::optional<Verb> v = changeVerb(r, verb);
  const Action* action = nullptr;
  for (const Action& a : r.actions) {
    if (!v && a.name == verb) {
      action = &a;
    }
  }
  if (!v && action == nullptr) {
    return errorf("argument \"verb\": " + std::string(r.name) + " has no verb " + verb +
                  " (it has " + verbsOf(r) + ")");
  }
  if (v != Verb::Create && id.empty()) {
    return errorf("argument \"id\" is needed for " + verb);
  }
  return sent(env, v ? verbCall(r, *v, id) : actionCall(r, *action, id), &fields);
}

Result<Json> rawApi(Env& env, const std::string& method, const std::string& path,
                    const Json& args) {
  RawRequest req{.method = method, .path = path, .body = std::nullopt};
  if (auto b = args.find("body"); b != args.end()) {
    req.body = b->is_string() ? b->get<std::string>() : encodeJson(*b);
  }
  auto answer = sendRaw(env, req);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  if (auto err = rawAnswerError(req, *answer)) {
    // An agent needs a refused token as "not signed in", with its remedy.
    return std::unexpected(answer->status == 401 ? fail(ExitCode::NotSignedIn, std::move(*err))
                                                 : std::move(*err));
  }
  return Json{{"status", answer->status}, {"body", decodedBody(answer->body)}};
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return s;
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

// A table of tools, one entry each: long by nature.
// NOLINTNEXTLINE(readability-function-size)
void addResourceTools(std::vector<ToolDef>& t, const ToolHost& host) {
  const ToolHost* h = &host;
  auto add = [&t](ToolDef d, std::function<Json(ToolCall&)> run) {
    addTool(t, std::move(d), std::move(run));
  };

  add(tool("db_add", "Add database",
           "Creates a Postgres database for an app, named after it (the folder's app unless "
           "`app` names another), and gives its connection settings, masked unless revealed.",
           objectSchema(Json{{"app", appProp()},
                             {"path", pathProp()},
                             {"workload",
                              {{"type", "string"},
                               {"description", "Workload type (default dev)"},
                               {"enum", {"dev", "production"}}}},
                             {"storage", intProp("Storage in GB (default 10)", 1, 500)},
                             {"reveal", revealProp()}}),
           appOutput(Json{{"database", {{"type", "string"}}},
                          {"name", {{"type", "string"}}},
                          {"env", stringMap()}},
                     {"database", "env"}),
           false, false, false),
      [h](ToolCall& c) {
        DbAddOptions opts;
        ToolArgs args(c.arguments);
        if (std::string w = args.text("workload"); !w.empty()) {
          opts.workload = w;
        }
        if (int64_t gb = args.integer("storage", 0); gb > 0) {
          opts.storage = std::to_string(gb);
        }
        bool reveal = args.revealed();
        return onApp(*h, c, AppCallRules{.writes = true},
                     [opts, reveal](Env& env, const std::string& id) mutable {
                       opts.appID = id;
                       return databaseAdded(env, opts, reveal);
                     });
      });

  add(tool("db_env", "Database settings",
           "The names of a database's connection settings as environment variables, values "
           "shown as \"***\" (the api tool with reveal: true shows them).",
           objectSchema(Json{{"database", stringProp("Database id")}}, {"database"}), envOutput(),
           true, false, true),
      [h](ToolCall& c) {
        std::string id = ToolArgs(c.arguments).text("database");
        return inCall(*h, c, [id](Env& env) { return databaseEnv(env, id, false); });
      });

  add(tool("resource_kinds", "Resource kinds",
           "The kinds of resource the control plane offers, with their paths, verbs and fields.",
           objectSchema(nullptr), objectSchema(Json{{"kinds", {{"type", "array"}}}}, {"kinds"}),
           true, false, true),
      [](ToolCall&) { return toolResult(resourceKinds()); });

  add(tool("resource_get", "Read resources", "Lists the resources of a kind, or reads one by id.",
           objectSchema(Json{{"kind", kindProp(false)},
                             {"id", stringProp("Resource id; none lists the kind")}},
                        {"kind"}),
           Json(nullptr), true, false, true),
      [h](ToolCall& c) {
        return withKind(c, [&](const Resource& r) {
          std::string id = ToolArgs(c.arguments).text("id");
          return inCall(*h, c, [&r, id](Env& env) { return resourceGet(env, r, id); });
        });
      });

  auto [verbProp, verbRules] = verbSchema();
  Json changeInput =
      objectSchema(Json{{"kind", kindProp(true)},
                        {"verb", std::move(verbProp)},
                        {"id", stringProp("Resource id (all verbs but create)")},
                        {"fields", {{"type", "object"}, {"description", "Fields to send"}}},
                        {"confirm", confirmProp()},
                        {"reveal", revealProp()}},
                   {"kind", "verb"});
  changeInput["allOf"] = std::move(verbRules);
  add(tool("resource_change", "Change resource",
           "Creates, updates, deletes or runs an action on a resource.", std::move(changeInput),
           Json(nullptr), false, true, false),
      [h](ToolCall& c) {
        return withKind(c, [&](const Resource& r) {
          ToolArgs args(c.arguments);
          std::string verb = args.text("verb");
          std::string id = args.text("id");
          Json fields = args.value("fields", Json::object());
          // Scaling an app to no replicas stops it, as a delete would.
          bool stops = r.name == "apps" && verb == "update" && fields.is_object() &&
                       fields.contains("replicas") && fields["replicas"] == Json(0);
          std::string what = stops ? "would scale app " + id + " to 0 replicas, stopping it"
                                   : "would delete " + std::string(r.name) + " " + id;
          return confirmedOr(c, verb == "delete" || stops, what, [&] {
            return inCall(*h, c,
                          [&](Env& env) { return resourceChange(env, r, verb, id, fields); });
          });
        });
      });

  add(tool("api", "Call the API",
           "Sends one request to the control plane as the signed-in account.",
           objectSchema(Json{{"method",
                              {{"type", "string"},
                               {"description", "HTTP method"},
                               {"enum", {"GET", "POST", "PATCH", "PUT", "DELETE"}}}},
                             {"path", stringProp("Path beginning /api/")},
                             {"body", {{"description", "JSON body to send"}}},
                             {"confirm", confirmProp()},
                             {"reveal", revealProp()}},
                        {"method", "path"}),
           objectSchema(Json{{"status", {{"type", "integer"}}}, {"body", Json::object()}},
                        {"status"}),
           false, true, false),
      [h](ToolCall& c) {
        std::string method = upper(ToolArgs(c.arguments).text("method"));
        std::string apiPath = ToolArgs(c.arguments).text("path");
        if (!apiPath.starts_with("/")) {
          return toolArgumentError("argument \"path\" must begin with /");
        }
        return confirmedOr(c, method == "DELETE", "would send DELETE " + apiPath, [&] {
          // `path` here is the request's, not a folder: the call runs in the server's directory.
          Json args = c.arguments;
          args.erase("path");
          args.erase("reveal");
          ToolCall inner = c;
          inner.arguments = Json::object();
          return inCall(*h, inner, [&](Env& env) { return rawApi(env, method, apiPath, args); });
        });
      });
}

}  // namespace vorlik
