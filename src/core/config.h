#pragma once

#include <optional>
#include <string>

#include "util/errors.h"
#include "util/fs.h"
#include "util/json.h"

namespace vorlik {

struct Env;

// The machine configuration, ~/.vorlik/config.
struct GlobalConfig {
  std::string APIURL;     // "api_url"
  std::string Token;      // "token"
  std::string ProjectID;  // "project_id", left out when empty
};

// The project link, .vorlik/config.json; also the request context.
struct ProjectConfig {
  std::string ProjectID;  // "project_id"
  std::string AppID;      // "app_id"
  std::string Name;       // "name"
};

// Where a run acts: its folder and that folder's link, read once when the run starts there.
struct ProjectContext {
  // The folder, absolute; empty when the working directory could not be read.
  std::string root;
  // The folder's link (an empty record when there is none); unset when it could not be read.
  std::optional<ProjectConfig> link;
};

// The file forms: two-space indented JSON, fields in order, no final line break.
std::string encodeGlobalConfig(const GlobalConfig& c);
std::string encodeProjectConfig(const ProjectConfig& c);
// Decodes a file; wrong-typed keys are errors, unknown keys are ignored.
Result<GlobalConfig> decodeGlobalConfig(std::string_view text);
Result<ProjectConfig> decodeProjectConfig(std::string_view text);

// HOME, else USERPROFILE, else the error "HOME not set".
Result<std::string> homeDir(const Env& env);
// ~/.vorlik
Result<std::string> vorlikDir(const Env& env);

// Loads ~/.vorlik/config with the environment overrides applied: the saved account
// VORLIK_ACCOUNT names replaces the file's record, and VORLIK_API_URL/VORLIK_API_TOKEN win
// over both. `found` is false when neither the file nor such an account exists.
Result<GlobalConfig> loadGlobalConfig(const Env& env, bool* found = nullptr);
// ~/.vorlik/config as stored (empty when missing), without the overrides:
// what may be written back, so credentials that live only in the
// environment never reach the disk.
Result<GlobalConfig> loadStoredGlobalConfig(const Env& env, bool* found = nullptr);
// `c` with VORLIK_API_URL and VORLIK_API_TOKEN in place of its URL and token
// where they are set.
GlobalConfig withEnvironmentOverrides(const Env& env, GlobalConfig c);
// `c`, or the saved account VORLIK_ACCOUNT names in its place (setting `found`); an unknown
// name is an error of exit code 2. Reads accounts.json only when the variable is set.
Result<GlobalConfig> withAccountOverride(const Env& env, GlobalConfig c, bool* found = nullptr);
Status saveGlobalConfig(const Env& env, const GlobalConfig& c);
// Sets project_id in ~/.vorlik/config as stored, changing nothing else (the
// environment's URL and token are never written). No file, or a per-run account
// (VORLIK_ACCOUNT), nothing done.
Status rememberDefaultProject(const Env& env, const std::string& projectID);
// Holds the lock that every read-modify-write of ~/.vorlik/config and
// accounts.json takes, so concurrent runs lose no update; ~/.vorlik is made
// (0700) when missing.
Result<FileLock> lockMachineState(const Env& env);
// The configuration in force, loading it (and asking for it on first use) once.
Result<GlobalConfig> ensureGlobalConfig(Env& env);

// The link of `dir`; a missing file gives an empty record.
Result<ProjectConfig> loadProjectConfig(const std::string& dir);
Status saveProjectConfig(const std::string& dir, const ProjectConfig& c);
// The context of a run in `root`, its link read now; an empty root reads nothing.
ProjectContext projectContextIn(std::string root);

// Refuses a control-plane URL of another scheme than http or https (a file:// URL would read
// local files), naming `setting`; empty passes.
Status checkAPIURL(std::string_view url, std::string_view setting);

// Drops one trailing "/".
std::string dropTrailingSlash(std::string s);

inline constexpr const char* kDefaultLocalAPIURL = "http://localhost:8080";

}  // namespace vorlik
