/*
 * Serves each app's recent container logs and last build log to agents as resources. Their URIs
 * are built and parsed here as the prefix, the app percent-encoded as one segment, and a kind's
 * tail. Listing, reading and following each run in a CallScope Env rooted at the server's start
 * folder. A read parses the URI, resolves the app name or id to an id, then fetches the text and
 * answers with one text/plain content. Failures become RpcFailure values with the message in an
 * agent's words and the exit status and remedy as data. appResources hands out handlers that
 * capture a pointer to the host, so the host must outlive them.
 */
#include "mcp/app_resources.h"

#include <algorithm>

#include "apps/app_commands.h"
#include "core/client.h"
#include "core/exit_codes.h"
#include "mcp/agent_words.h"
#include "mcp/tool_kit.h"
#include "util/url.h"
#include "watch/build_watch.h"

namespace vorlik {
namespace {

// The scheme and first path segment shared by every app resource URI and template.
constexpr std::string_view kAppsPrefix = "vorlik://apps/";

// Pairs a resource kind with the URI tail that names it.
struct KindName {
  AppResourceKind kind;
  std::string_view tail;
};

// Neither tail is a suffix of the other, so parsing a URI matches at most one entry.
constexpr KindName kKinds[] = {{AppResourceKind::Logs, "/logs"},
                               {AppResourceKind::BuildLog, "/build-log"}};

// The failure of a request on `uri` (empty: on no one resource): its text worded for an agent,
// with the exit status, the remedy and the URI as data.
RpcFailure failureOn(const std::string& uri, const Error& e, int code) {
  // The exit status is derived from the error itself; `code` is only the JSON-RPC error code of
  // the reply.
  int status = exitCodeFor(e);
  AgentFailure told = agentFailure(e.text(), status);
  Json data{{"exit_code", status}, {"next", told.next}};
  if (!uri.empty()) {
    data["uri"] = uri;
  }
  return RpcFailure{.code = code, .message = told.error, .data = std::move(data)};
}

// A URI of the wrong shape gets no exit status or remedy, only the URI.
RpcResult notFound(const std::string& uri) {
  return std::unexpected(RpcFailure{.code = kResourceNotFound,
                                    .message = "Resource not found: " + uri,
                                    .data = Json{{"uri", uri}}});
}

// The id of the app `ref` names, resolved in `env`; an app it cannot find is not found.
std::expected<std::string, RpcFailure> resolvedApp(Env& env, const std::string& uri,
                                                   const AppResourceRef& ref) {
  // The override is written into this request's Env, so resolveApp looks up the app the URI named.
  env.options.appOverride = ref.app;
  auto id = resolveApp(env);
  if (!id) {
    // Only an app list without it means there is no such app; a list that could not be read
    // says nothing about the resource.
    int code = id.error().text().starts_with("no app named ") ? kResourceNotFound : kInternalError;
    return std::unexpected(failureOn(uri, id.error(), code));
  }
  return *id;
}

Result<std::string> logsText(Env& env, const std::string& id) {
  // A logs resource holds at most kLogResourceLines lines, 200, unlike the logs tool, which takes
  // its count from the call.
  auto lines = fetchLogLines(env, id, kLogResourceLines);
  if (!lines) {
    return std::unexpected(lines.error());
  }
  // Each line gets its own newline, so two lines "a" and "b" read "a\nb\n", and no lines read as
  // empty text.
  std::string text;
  for (const std::string& line : *lines) {
    text += line + "\n";
  }
  return text;
}

Result<std::string> buildLogText(Env& env, const std::string& id) {
  // A failure to find the app's context is carried on as the build-log fetch's failure, so one
  // check covers both steps.
  Result<ProjectConfig> link = appContext(env, id);
  Result<BuildState> state =
      link ? fetchBuildLog(env, *link) : Result<BuildState>(std::unexpected(link.error()));
  if (!state) {
    return std::unexpected(state.error());
  }
  return state->Log;
}

// A request's own Env: the server's start folder, as for whoami.
std::string requestFolder(const ToolHost& host) {
  // An empty workspace base falls back to the root folder.
  std::string base = host.workspace->base();
  return base.empty() ? "/" : base;
}

RpcResult readResource(const ToolHost& host, const std::string& uri, ToolCall& call) {
  auto ref = parseAppResourceUri(uri);
  if (!ref) {
    return notFound(uri);
  }
  // The scope is made only after the URI parses, so a malformed URI costs no Env and no requests.
  CallScope scope(host, call, requestFolder(host));
  auto id = resolvedApp(scope.env(), uri, *ref);
  if (!id) {
    return std::unexpected(id.error());
  }
  // The kind chooses the fetch; any fetch failure is reported as an internal error on this URI.
  auto text = ref->kind == AppResourceKind::Logs ? logsText(scope.env(), *id)
                                                 : buildLogText(scope.env(), *id);
  if (!text) {
    return std::unexpected(failureOn(uri, text.error(), kInternalError));
  }
  return Json{
      {"contents", Json::array({Json{{"uri", uri}, {"mimeType", "text/plain"}, {"text", *text}}})}};
}

RpcResult followResource(const ToolHost& host, const std::string& uri, ToolCall& call) {
  auto ref = parseAppResourceUri(uri);
  if (!ref) {
    return notFound(uri);
  }
  // Only the build-log kind can be followed; a logs URI is refused as invalid params, not as not
  // found.
  if (ref->kind != AppResourceKind::BuildLog) {
    return std::unexpected(
        RpcFailure{.code = kInvalidParams,
                   .message = "Invalid params: only an app's build log changes while this "
                              "server deploys it; read the logs resource again for new lines",
                   .data = Json{{"uri", uri}}});
  }
  CallScope scope(host, call, requestFolder(host));
  auto id = resolvedApp(scope.env(), uri, *ref);
  if (!id) {
    return std::unexpected(id.error());
  }
  // The answer is the subscription key, which is the build-log URI of the resolved id, so a follow
  // by name and one by id share a key.
  return Json(buildLogKey(*id));
}

Json resourceEntry(const ListedApp& app, AppResourceKind kind) {
  // An app without a name is shown by its id.
  std::string shown = app.name.empty() ? app.id : app.name;
  bool logs = kind == AppResourceKind::Logs;
  return Json{{"uri", appResourceUri(app.id, kind)},
              {"name", shown + (logs ? " logs" : " build log")},
              {"title", (logs ? "Logs of " : "Build log of ") + shown},
              {"description", logs ? "The last 200 lines of the app's container logs"
                                   : "The log of the app's last build"},
              {"mimeType", "text/plain"}};
}

// Each app with an id yields two entries, logs then build log, so three apps list six resources.
RpcResult listResources(const ToolHost& host, ToolCall& call) {
  CallScope scope(host, call, requestFolder(host));
  auto apps = listApps(scope.env());
  if (!apps) {
    return std::unexpected(failureOn("", apps.error(), kInternalError));
  }
  Json out = Json::array();
  for (const ListedApp& a : *apps) {
    // An app with an empty id is skipped, since its URIs could not name it.
    if (a.id.empty()) {
      continue;
    }
    out.push_back(resourceEntry(a, AppResourceKind::Logs));
    out.push_back(resourceEntry(a, AppResourceKind::BuildLog));
  }
  return Json{{"resources", std::move(out)}};
}

// The {app} placeholder stands for a name or an id, which parseAppResourceUri accepts alike.
Json resourceTemplates() {
  return Json::array(
      {Json{{"uriTemplate", std::string(kAppsPrefix) + "{app}/logs"},
            {"name", "app-logs"},
            {"title", "App logs"},
            {"description", "The last " + std::to_string(kLogResourceLines) +
                                " lines of an app's container logs; {app} is the app's name or id"},
            {"mimeType", "text/plain"}},
       Json{{"uriTemplate", std::string(kAppsPrefix) + "{app}/build-log"},
            {"name", "app-build-log"},
            {"title", "App build log"},
            {"description",
             "The log of an app's last build; {app} is the app's name or id. Subscribe to it to "
             "hear of each new line while the deploy tool builds the app"},
            {"mimeType", "text/plain"}}});
}

}  // namespace

std::string appResourceUri(std::string_view app, AppResourceKind kind) {
  // Escaping the app as one segment keeps a slash in it from splitting the path; the loop adds the
  // tail of the kind that matches.
  std::string uri = std::string(kAppsPrefix) + escapePathSegment(app);
  for (const KindName& k : kKinds) {
    if (k.kind == kind) {
      uri += k.tail;
    }
  }
  return uri;
}

std::optional<AppResourceRef> parseAppResourceUri(std::string_view uri) {
  if (!uri.starts_with(kAppsPrefix)) {
    return std::nullopt;
  }
  std::string_view rest = uri.substr(kAppsPrefix.size());
  for (const KindName& k : kKinds) {
    if (!rest.ends_with(k.tail)) {
      continue;
    }
    std::string_view app = rest.substr(0, rest.size() - k.tail.size());
    // The raw segment is checked before decoding, so a literal slash, query or fragment rejects
    // the URI while their escaped forms survive into the name.
    if (app.empty() || app.find_first_of("/?#") != std::string_view::npos) {
      return std::nullopt;
    }
    auto decoded = percentDecode(app, false);
    if (!decoded || decoded->empty() || std::any_of(decoded->begin(), decoded->end(), [](char c) {
          return static_cast<unsigned char>(c) < 0x20;
        })) {
      return std::nullopt;
    }
    return AppResourceRef{.app = std::move(*decoded), .kind = k.kind};
  }
  return std::nullopt;
}

// The key is the build-log URI itself, so a subscriber and a run building the app agree without
// another table.
std::string buildLogKey(std::string_view appId) {
  return appResourceUri(appId, AppResourceKind::BuildLog);
}

McpResources appResources(const ToolHost& host) {
  // Each handler copies this pointer, not the host, and runs on every call against the live host.
  const ToolHost* h = &host;
  return McpResources{
      .templates = resourceTemplates(),
      .list = [h](ToolCall& c) { return listResources(*h, c); },
      .read = [h](const std::string& uri, ToolCall& c) { return readResource(*h, uri, c); },
      .follow = [h](const std::string& uri, ToolCall& c) { return followResource(*h, uri, c); },
  };
}

}  // namespace vorlik
