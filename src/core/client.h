#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/env.h"
#include "core/exit_codes.h"
#include "util/json.h"

namespace vorlik {

// The signed-in identity, GET /api/v1/auth/me.
struct Whoami {
  std::string ID;
  std::string Name;
  std::string Email;
  std::string ProjectID;
  std::string DefaultProjID;
  // The account's default project as older control planes nest it, under "user".
  std::string UserDefaultProjID;
  bool ProjectScoped = false;

  // The token's own project, else the account's default project.
  const std::string& project() const { return ProjectID.empty() ? DefaultProjID : ProjectID; }
};

// An app as the control plane describes it, GET /api/v1/apps/{id}.
struct RemoteApp {
  std::string ID;
  std::string Name;
  std::string Slug;
  std::string SourceType;
  std::string ImageURL;
  std::string RepoURL;
  std::map<std::string, std::string> Env;
  int64_t Port = 0;
  int64_t Replicas = 0;
  std::string LastBuildStatus;
  std::string LastBuildLog;
};

// Decoders: unknown keys ignored, missing keys zero, wrong types an error.
Result<Whoami> decodeWhoami(std::string_view body);
Result<RemoteApp> decodeRemoteApp(std::string_view body);
// The "env" member of app record `record`: nullopt when it is missing or null; a variable whose
// value is null reads as "", as the control plane stores it.
Result<std::optional<std::map<std::string, std::string>>> decodeEnvMember(const Json& record);

// One app as the app list gives it.
struct AppListEntry {
  std::string id, name, slug;
};
// The "apps" member of an app list answer, strictly typed: none when it is missing or null; a
// null entry is an empty one.
Result<std::vector<AppListEntry>> decodeAppList(std::string_view body);

// Where an app answers: its public URL and its internal endpoint, either empty when it has none.
struct IngressUrl {
  std::string url, internalEndpoint;
};
// An ingress answer; one that does not decode has neither member.
IngressUrl decodeIngressURL(std::string_view body);

// Sends one authenticated request: base URL and token from the configuration
// in force, the project header from `context`. An empty content type means
// application/json when there is a body, none otherwise.
// The request apiRequest sends, for callers that add to it (a streamed body, progress).
Result<HttpRequest> buildApiRequest(Env& env, const ProjectConfig& context, std::string_view method,
                                    std::string_view path, std::optional<std::string> body,
                                    std::string_view contentType = {});

Result<HttpResponse> apiRequest(Env& env, const ProjectConfig& context, std::string_view method,
                                std::string_view path, std::optional<std::string> body,
                                std::string_view contentType = {});

// The answer bytes of `call` and its error (set for transport failures and
// statuses of 400 or more).
struct CallResult {
  std::string body;
  Status error;
};

// Sends a request with an optional JSON body in the run's project, printing nothing.
CallResult call(Env& env, std::string_view method, std::string_view path,
                const Json* body = nullptr);

// "/api/v1/apps/ID" followed by `tail`, the id encoded as one path segment (empty, "." and
// ".." refused).
Result<std::string> appPath(std::string_view appID, std::string_view tail = {});

// One readable line for an error answer.
std::string apiError(std::string_view body, int status);

// The signed-in identity; errNotSignedIn for 401/403, errUnreachable-wrapped
// for transport failures.
Result<Whoami> identify(Env& env);

// The app record for `id`.
Result<RemoteApp> fetchApp(Env& env, const std::string& id);

// The run's context: the one its start set, else the working directory's, read on first use and
// kept for the rest of the run.
const ProjectContext& runContext(Env& env);

// The project requests act in: -project, the cache, the run's link, the
// machine default, the account's default (saved for later runs); may be empty.
std::string resolveProject(Env& env);

// The account's default project from the identity call: empty when the answer names none,
// nullopt when there was no answer (a transport failure or a status other than 200).
std::optional<std::string> fetchDefaultProject(Env& env);

// The request context: a projectConfig with only ProjectID set.
Result<ProjectConfig> contextConfig(Env& env);

}  // namespace vorlik
