/*
 * Builds and sends control-plane requests and decodes their JSON answers. buildApiRequest takes
 * the base URL and token from the global configuration and the project id from contextConfig.
 * contextConfig calls resolveProject, which tries the -project option, the cached result, the
 * linked project, the stored configuration and finally the server's default, and keeps what it
 * finds in Env. call and identify turn transport failures and error statuses into Errors, and
 * apiError extracts a readable message from an error body. The settingOf callback lets a refused
 * header be reported by where its value came from, never by the value itself.
 */
#include "core/client.h"

#include "core/exit_codes.h"
#include "util/http.h"
#include "util/text.h"
#include "util/url.h"

namespace vorlik {
namespace {

// Where the token in force comes from, for a refusal that must never show its value.
std::string tokenSetting(const Env& env) {
  // A set VORLIK_API_TOKEN takes precedence, so it is the source named whenever it is non-empty.
  return env.getenv("VORLIK_API_TOKEN").empty() ? "the token in ~/.vorlik/config"
                                                : "VORLIK_API_TOKEN";
}

// Where the project id `id` comes from; looked up only when it cannot be sent.
std::string projectSetting(Env& env, const std::string& id) {
  // These checks run in the same order that resolveProject uses to choose the project.
  if (!env.options.projectOverride.empty()) {
    return "the -project option";
  }
  if (const ProjectContext& ctx = runContext(env); ctx.link && ctx.link->ProjectID == id) {
    return "project_id in .vorlik/config.json";
  }
  auto stored = loadStoredGlobalConfig(env);
  if (stored && stored->ProjectID == id) {
    return "project_id in ~/.vorlik/config";
  }
  return "the project id";
}

// Answers that arrived broken are the control plane's fault, not the connection's.
bool isBrokenAnswer(const Error& e) {
  return e.is(errAnswerCutShort) || e.is(errAnswerTooLarge);
}

}  // namespace

Result<Whoami> decodeWhoami(std::string_view body) {
  auto obj = decodeJsonObject(body);
  if (!obj) {
    return std::unexpected(obj.error());
  }
  Whoami w;
  if (auto e = readFields(*obj, {{"id", &w.ID},
                                 {"name", &w.Name},
                                 {"email", &w.Email},
                                 {"project_id", &w.ProjectID},
                                 {"default_project_id", &w.DefaultProjID}})) {
    return std::unexpected(*e);
  }
  if (auto e = readBoolField(*obj, "project_scoped", w.ProjectScoped)) {
    return std::unexpected(*e);
  }
  // A nested user object may carry its own default project. A missing or null "user" leaves that
  // default empty.
  auto user = obj->find("user");
  if (user != obj->end() && !user->is_null()) {
    if (!user->is_object()) {
      return errorf(jsonTypeError(*user, "field \"user\" of type object"));
    }
    if (auto e = readStringField(*user, "default_project_id", w.UserDefaultProjID)) {
      return std::unexpected(*e);
    }
  }
  return w;
}

Result<std::vector<AppListEntry>> decodeAppList(std::string_view body) {
  auto doc = decodeJsonObject(body);
  if (!doc) {
    return std::unexpected(doc.error());
  }
  std::vector<AppListEntry> out;
  auto apps = doc->find("apps");
  if (apps == doc->end() || apps->is_null()) {
    return out;
  }
  if (!apps->is_array()) {
    return errorf(jsonTypeError(*apps, "field \"apps\" of type array"));
  }
  for (const Json& item : *apps) {
    AppListEntry a;
    // A null item still adds an empty entry. appNameCandidates later skips it because its name and
    // slug are empty.
    if (item.is_null()) {
      out.push_back(a);
      continue;
    }
    if (!item.is_object()) {
      return errorf(jsonTypeError(item, "field \"apps\" of type object"));
    }
    if (auto e = readFields(item, {{"id", &a.id}, {"name", &a.name}, {"slug", &a.slug}})) {
      return std::unexpected(*e);
    }
    out.push_back(std::move(a));
  }
  return out;
}

IngressUrl decodeIngressURL(std::string_view body) {
  IngressUrl out;
  auto doc = decodeJsonObject(body);
  // Any decode or type failure yields an empty IngressUrl instead of an error.
  if (!doc || readStringField(*doc, "url", out.url) ||
      readStringField(*doc, "internal_endpoint", out.internalEndpoint)) {
    return {};
  }
  return out;
}

Result<RemoteApp> decodeRemoteApp(std::string_view body) {
  auto obj = decodeJsonObject(body);
  if (!obj) {
    return std::unexpected(obj.error());
  }
  RemoteApp a;
  if (auto e = readFields(*obj, {{"id", &a.ID},
                                 {"name", &a.Name},
                                 {"slug", &a.Slug},
                                 {"source_type", &a.SourceType},
                                 {"image_url", &a.ImageURL},
                                 {"repo_url", &a.RepoURL},
                                 {"last_build_status", &a.LastBuildStatus},
                                 {"last_build_log", &a.LastBuildLog}})) {
    return std::unexpected(*e);
  }
  if (auto e = readFields(*obj, {{"port", &a.Port}, {"replicas", &a.Replicas}})) {
    return std::unexpected(*e);
  }
  auto env = decodeEnvMember(*obj);
  if (!env) {
    return std::unexpected(env.error());
  }
  // An absent or null "env" becomes an empty map.
  a.Env = env->value_or(std::map<std::string, std::string>{});
  return a;
}

Result<std::optional<std::map<std::string, std::string>>> decodeEnvMember(const Json& record) {
  auto env = record.find("env");
  if (env == record.end() || env->is_null()) {
    return std::nullopt;
  }
  if (!env->is_object()) {
    return errorf(jsonTypeError(*env, "field \"env\" of type map[string]string"));
  }
  std::map<std::string, std::string> out;
  for (auto it = env->begin(); it != env->end(); ++it) {
    // A null value is stored as an empty string. Any other non-string value fails the whole
    // decode.
    if (it.value().is_null()) {
      out[it.key()] = "";
    } else if (it.value().is_string()) {
      out[it.key()] = it.value().get<std::string>();
    } else {
      return errorf(jsonTypeError(it.value(), "field \"env\" of type string"));
    }
  }
  return out;
}

Result<HttpRequest> buildApiRequest(Env& env, const ProjectConfig& context, std::string_view method,
                                    std::string_view path, std::optional<std::string> body,
                                    std::string_view contentType) {
  auto cfg = ensureGlobalConfig(env);
  if (!cfg) {
    return std::unexpected(cfg.error());
  }
  std::string base = cfg->APIURL.empty() ? kDefaultLocalAPIURL : cfg->APIURL;
  base = dropTrailingSlash(base);
  HttpRequest req;
  req.method = std::string(method);
  req.url = base + std::string(path);
  // The Authorization header is sent only when a token is configured.
  if (!cfg->Token.empty()) {
    req.headers.emplace_back("Authorization", "Bearer " + cfg->Token);
  }
  if (!context.ProjectID.empty()) {
    req.headers.emplace_back("X-Project-ID", context.ProjectID);
  }
  // An explicit content type wins. A body without one is sent as JSON, and a request without a
  // body sends no Content-Type at all.
  if (!contentType.empty()) {
    req.headers.emplace_back("Content-Type", std::string(contentType));
  } else if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.body = std::move(body);
  req.cancel = env.requestCancel();
  // The callback holds `env` by reference, so it may run only while `env` lives. It holds the
  // project id by value.
  req.settingOf = [&env, project = context.ProjectID](std::string_view header) -> std::string {
    if (header == "Authorization") {
      return tokenSetting(env);
    }
    if (header == "X-Project-ID") {
      return projectSetting(env, project);
    }
    if (header == "Content-Type") {
      return "the content type";
    }
    return "";
  };
  return req;
}

Result<HttpResponse> apiRequest(Env& env, const ProjectConfig& context, std::string_view method,
                                std::string_view path, std::optional<std::string> body,
                                std::string_view contentType) {
  auto req = buildApiRequest(env, context, method, path, std::move(body), contentType);
  if (!req) {
    return std::unexpected(req.error());
  }
  auto resp = env.http.send(*req);
  // Only a cut-short answer gets the control-plane wording. Every other transport error passes
  // through unchanged.
  if (!resp && resp.error().is(errAnswerCutShort)) {
    return std::unexpected(
        Error::withCause("the control plane's answer was cut short", resp.error()));
  }
  return resp;
}

// "error" is preferred over "message", and a "code" is added in parentheses:
// {"error":"x","code":"E1"} gives "x (E1)". A field of the wrong type skips the JSON path. In that
// case a non-empty body shorter than 400 characters is used, and otherwise the status text.
std::string apiError(std::string_view body, int status) {
  auto v = parseJson(body);
  if (v && v->is_object()) {
    std::string error, message, code;
    if (!readStringField(*v, "error", error) && !readStringField(*v, "message", message) &&
        !readStringField(*v, "code", code)) {
      std::string text = oneLine(error.empty() ? message : error);
      if (!text.empty()) {
        return code.empty() ? text : text + " (" + oneLine(code) + ")";
      }
    }
  }
  std::string trimmed = trimSpace(body);
  if (!trimmed.empty() && trimmed.size() < 400) {
    return oneLine(trimmed);
  }
  return std::string(statusText(status));
}

CallResult call(Env& env, std::string_view method, std::string_view path, const Json* body) {
  std::optional<std::string> encoded;
  if (body != nullptr) {
    encoded = encodeJson(*body, false);
  }
  auto ctx = contextConfig(env);
  if (!ctx) {
    return {"", ctx.error()};
  }
  auto resp = apiRequest(env, *ctx, method, path, std::move(encoded));
  if (!resp) {
    return {"", resp.error()};
  }
  // A status below 400 succeeds with the body. At 400 and above, the body is kept and an error is
  // attached.
  if (resp->status < 400) {
    return {std::move(resp->body), std::nullopt};
  }
  // The message is prefixed with the method and path, for example "GET /api/v1/apps: " followed by
  // apiError's text.
  std::string msg =
      std::string(method) + " " + std::string(path) + ": " + apiError(resp->body, resp->status);
  return {std::move(resp->body), Error(std::move(msg))};
}

Result<std::string> appPath(std::string_view appID, std::string_view tail) {
  // The id goes through pathSegment, and its error is returned unchanged.
  auto seg = pathSegment(appID);
  if (!seg) {
    return std::unexpected(seg.error());
  }
  return "/api/v1/apps/" + *seg + std::string(tail);
}

Result<Whoami> identify(Env& env) {
  auto ctx = contextConfig(env);
  if (!ctx) {
    return std::unexpected(ctx.error());
  }
  auto resp = apiRequest(env, *ctx, "GET", "/api/v1/auth/me", std::nullopt);
  if (!resp) {
    // Only a control plane that cannot be reached is unreachable: a refused header or a broken
    // answer is an ordinary error.
    if (isBrokenAnswer(resp.error()) || resp.error().is(errRequestRefused)) {
      return std::unexpected(resp.error());
    }
    return std::unexpected(Error::withCause(
        std::string(errUnreachable.text) + ": " + resp.error().text(), Error::of(errUnreachable)));
  }
  // Both 401 and 403 mean the user is not signed in, whatever the body says.
  if (resp->status == 401 || resp->status == 403) {
    return std::unexpected(Error::of(errNotSignedIn));
  }
  if (resp->status < 400) {
    return decodeWhoami(resp->body);
  }
  return errorf(apiError(resp->body, resp->status));
}

Result<RemoteApp> fetchApp(Env& env, const std::string& id) {
  auto path = appPath(id);
  if (!path) {
    return std::unexpected(path.error());
  }
  auto r = call(env, "GET", *path);
  if (r.error) {
    return std::unexpected(*r.error);
  }
  return decodeRemoteApp(r.body);
}

std::optional<std::string> fetchDefaultProject(Env& env) {
  // An empty ProjectConfig sends no X-Project-ID header and does not call resolveProject, which is
  // itself the caller of this function.
  auto resp = apiRequest(env, ProjectConfig{}, "GET", "/api/v1/auth/me", std::nullopt);
  // nullopt means the request failed. resolveProject then returns "" without marking the run, so a
  // later request asks again. An undecodable answer returns "", which marks the run so no later
  // request asks.
  if (!resp || resp->status != 200) {
    return std::nullopt;
  }
  auto who = decodeWhoami(resp->body);
  if (!who) {
    return "";
  }
  // The top-level default is preferred over user.default_project_id.
  return who->DefaultProjID.empty() ? who->UserDefaultProjID : who->DefaultProjID;
}

const ProjectContext& runContext(Env& env) {
  // The project context is worked out once, on first use, from the working directory; an unknown
  // directory is read as "".
  if (!env.project) {
    env.project = projectContextIn(env.workingDirectory().value_or(""));
  }
  return *env.project;
}

std::string resolveProject(Env& env) {
  // A non-empty -project override wins over every other source and is never cached, so it is read
  // fresh each time.
  if (!env.options.projectOverride.empty()) {
    return env.options.projectOverride;
  }
  if (!env.resolvedProject.empty()) {
    return env.resolvedProject;
  }
  if (const ProjectContext& ctx = runContext(env); ctx.link && !ctx.link->ProjectID.empty()) {
    env.resolvedProject = ctx.link->ProjectID;
    return env.resolvedProject;
  }
  // The configuration in force was read (or written) moments ago.
  auto cfg = env.configInForce ? Result<GlobalConfig>(*env.configInForce) : loadGlobalConfig(env);
  if (cfg && !cfg->ProjectID.empty()) {
    env.resolvedProject = cfg->ProjectID;
    return env.resolvedProject;
  }
  // Set earlier in this run when the server's default could not be used, so no second request is
  // made.
  if (env.noDefaultProject) {
    return "";
  }
  std::optional<std::string> answer = fetchDefaultProject(env);
  if (!answer) {
    return "";
  }
  std::string def = std::move(*answer);
  // A default that could not go into a header is neither used nor kept for later runs. Either
  // way the answer holds for the rest of the run: every request would ask again otherwise.
  if (def.empty() || !isSafeHeaderValue(def)) {
    env.noDefaultProject = true;
    return "";
  }
  env.resolvedProject = def;
  // Record it as the machine default. Only project_id changes in the file as
  // stored: credentials from the environment never reach the disk.
  rememberDefaultProject(env, def);
  return def;
}

Result<ProjectConfig> contextConfig(Env& env) {
  auto cfg = ensureGlobalConfig(env);
  if (!cfg) {
    return std::unexpected(cfg.error());
  }
  ProjectConfig ctx;
  // Resolving the project may send a request to the control plane and may update the stored
  // default.
  ctx.ProjectID = resolveProject(env);
  return ctx;
}

}  // namespace vorlik
