/*
 * Reads, merges and writes the machine configuration in ~/.vorlik/config and the per-folder link
 * in .vorlik/config.json. Loading a machine configuration runs in layers: the stored file, then a
 * saved account chosen by VORLIK_ACCOUNT in its place, then the VORLIK_API_URL and
 * VORLIK_API_TOKEN variables on top, and finally a scheme check on the URL. ensureGlobalConfig
 * runs that load once per run, may prompt at a terminal when nothing was found, and caches the
 * result on the Env. Writes to the machine file go through the lock from lockMachineState and an
 * atomic write with mode 0600.
 */
#include "core/config.h"

#include <unistd.h>

#include <istream>
#include <ostream>

#include "core/account_store.h"
#include "core/env.h"
#include "util/fs.h"
#include "util/text.h"
#include "util/url.h"

namespace vorlik {
std::string dropTrailingSlash(std::string s) {
  if (!s.empty() && s.back() == '/') {
    s.pop_back();
  }
  return s;
}

// api_url and token are always written, even when empty; project_id only when set.
std::string encodeGlobalConfig(const GlobalConfig& c) {
  OrderedJson j;
  j["api_url"] = c.APIURL;
  j["token"] = c.Token;
  if (!c.ProjectID.empty()) {
    j["project_id"] = c.ProjectID;
  }
  return encodeJson(j, true);
}

std::string encodeProjectConfig(const ProjectConfig& c) {
  // Starts as an object so a link with every field empty still encodes as an object.
  OrderedJson j = OrderedJson::object();
  if (!c.ProjectID.empty()) {
    j["project_id"] = c.ProjectID;
  }
  if (!c.AppID.empty()) {
    j["app_id"] = c.AppID;
  }
  if (!c.Name.empty()) {
    j["name"] = c.Name;
  }
  return encodeJson(j, true);
}

Result<GlobalConfig> decodeGlobalConfig(std::string_view text) {
  auto obj = decodeJsonObject(text);
  if (!obj) {
    return std::unexpected(obj.error());
  }
  GlobalConfig c;
  if (auto e = readFields(
          *obj, {{"api_url", &c.APIURL}, {"token", &c.Token}, {"project_id", &c.ProjectID}})) {
    return std::unexpected(*e);
  }
  return c;
}

Result<ProjectConfig> decodeProjectConfig(std::string_view text) {
  auto obj = decodeJsonObject(text);
  if (!obj) {
    return std::unexpected(obj.error());
  }
  ProjectConfig c;
  if (auto e = readFields(
          *obj, {{"project_id", &c.ProjectID}, {"app_id", &c.AppID}, {"name", &c.Name}})) {
    return std::unexpected(*e);
  }
  return c;
}

Result<std::string> homeDir(const Env& env) {
  std::string h = env.getenv("HOME");
  if (h.empty()) {
    h = env.getenv("USERPROFILE");
  }
  if (h.empty()) {
    return errorf("HOME not set");
  }
  return h;
}

Result<std::string> vorlikDir(const Env& env) {
  auto h = homeDir(env);
  if (!h) {
    return h;
  }
  return *h + "/.vorlik";
}

// Reset first so the caller sees false on every error path and for a missing file.
Result<GlobalConfig> loadStoredGlobalConfig(const Env& env, bool* found) {
  if (found != nullptr) {
    *found = false;
  }
  auto dir = vorlikDir(env);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  std::string path = *dir + "/config";
  bool missing = false;
  auto data = readFile(path, &missing);
  if (!data) {
    return std::unexpected(data.error());
  }
  // A missing file is not an error: an empty record, with found left false.
  if (missing) {
    return GlobalConfig{};
  }
  auto c = decodeGlobalConfig(*data);
  if (!c) {
    return std::unexpected(wrap("read " + path, c.error()));
  }
  if (found != nullptr) {
    *found = true;
  }
  return c;
}

// An empty variable counts as unset; the URL loses one trailing slash, while the token is used as
// given.
GlobalConfig withEnvironmentOverrides(const Env& env, GlobalConfig c) {
  std::string envURL = env.getenv("VORLIK_API_URL");
  std::string envToken = env.getenv("VORLIK_API_TOKEN");
  if (!envURL.empty()) {
    c.APIURL = dropTrailingSlash(envURL);
  }
  if (!envToken.empty()) {
    c.Token = envToken;
  }
  return c;
}

Status checkAPIURL(std::string_view url, std::string_view setting) {
  // Empty passes so an unset URL can reach callers that fill in a default.
  if (url.empty() || isHTTPURL(url)) {
    return std::nullopt;
  }
  return Error(std::string(setting) + " " + quote(redactURL(url)) +
               " is not an http:// or https:// URL");
}

Result<GlobalConfig> withAccountOverride(const Env& env, GlobalConfig c, bool* found) {
  auto chosen = accountOverride(env);
  if (!chosen) {
    return std::unexpected(chosen.error());
  }
  // No account named: `c` comes back unchanged and `found` is left as the file load set it.
  if (!*chosen) {
    return c;
  }
  // The saved account stands in for the file as a whole: nothing of the machine's current
  // sign-in leaks into a run that asked for another account.
  if (found != nullptr) {
    *found = true;
  }
  return GlobalConfig{(*chosen)->APIURL, (*chosen)->Token, (*chosen)->ProjectID};
}

// Each later layer wins over the earlier ones: file, then account, then environment; the URL is
// checked only once all three are merged.
Result<GlobalConfig> loadGlobalConfig(const Env& env, bool* found) {
  auto c = loadStoredGlobalConfig(env, found);
  if (!c) {
    return c;
  }
  auto chosen = withAccountOverride(env, std::move(*c), found);
  if (!chosen) {
    return chosen;
  }
  GlobalConfig inForce = withEnvironmentOverrides(env, std::move(*chosen));
  // The error names the setting the URL came from, so a bad environment value is not blamed on the
  // file.
  bool fromEnv = !env.getenv("VORLIK_API_URL").empty();
  if (auto e =
          checkAPIURL(inForce.APIURL, fromEnv ? "VORLIK_API_URL" : "api_url in ~/.vorlik/config")) {
    return std::unexpected(*e);
  }
  return inForce;
}

Status saveGlobalConfig(const Env& env, const GlobalConfig& c) {
  auto dir = vorlikDir(env);
  if (!dir) {
    return dir.error();
  }
  // The directory at 0700 and the file at 0600, as the file holds the token.
  if (auto e = makeDirs(*dir, 0700)) {
    return e;
  }
  return writeFileAtomic(*dir + "/config", encodeGlobalConfig(c), 0600);
}

Status rememberDefaultProject(const Env& env, const std::string& projectID) {
  if (!env.getenv("VORLIK_ACCOUNT").empty()) {
    // A per-run account leaves the machine's files as they are.
    return std::nullopt;
  }
  auto dir = vorlikDir(env);
  if (!dir) {
    return dir.error();
  }
  std::string path = *dir + "/config";
  bool missing = false;
  // Checked before locking because lockMachineState creates ~/.vorlik; with no config file nothing
  // is made or written.
  if (::access(path.c_str(), F_OK) != 0) {
    return std::nullopt;
  }
  auto lock = lockMachineState(env);
  if (!lock) {
    return lock.error();
  }
  // Read again under the lock so a change another run wrote in between is kept, not overwritten.
  auto data = readFile(path, &missing);
  if (!data) {
    return data.error();
  }
  if (missing) {
    return std::nullopt;
  }
  // Parsed as raw ordered JSON, not as a GlobalConfig, so unknown keys and key order survive the
  // rewrite.
  OrderedJson stored = OrderedJson::parse(*data, nullptr, false);
  if (stored.is_discarded() || !stored.is_object()) {
    return Error("read " + path + ": invalid JSON");
  }
  stored["project_id"] = projectID;
  return writeFileAtomic(path, encodeJson(stored, true), 0600);
}

Result<FileLock> lockMachineState(const Env& env) {
  auto dir = vorlikDir(env);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  if (auto e = makeDirs(*dir, 0700)) {
    return std::unexpected(*e);
  }
  return lockFile(*dir + "/.lock");
}

Result<GlobalConfig> ensureGlobalConfig(Env& env) {
  // Once a run has a configuration, later calls return it without reading files or asking again.
  if (env.configInForce) {
    return *env.configInForce;
  }
  bool found = false;
  auto c = loadGlobalConfig(env, &found);
  if (!c) {
    return c;
  }
  std::string envURL = env.getenv("VORLIK_API_URL");
  std::string envToken = env.getenv("VORLIK_API_TOKEN");
  // Questions only for a person at a terminal, never into machine output, and
  // nothing to ask when the environment gives both answers.
  bool ask =
      env.term.stdinIsTerminal && !env.options.jsonOutput && (envURL.empty() || envToken.empty());
  if (!found && !ask && c->APIURL.empty()) {
    c->APIURL = kDefaultLocalAPIURL;
  }
  // Prompts only when neither the file nor a chosen account was found.
  if (!found && ask) {
    auto& out = env.term.out;
    auto readAnswer = [&]() {
      std::string line;
      if (!std::getline(env.term.in, line)) {
        return std::string();
      }
      return trimSpace(line);
    };
    // What is saved holds only what was typed (or the built-in default):
    // values from the environment live for this run only.
    GlobalConfig saved;
    std::string shown = c->APIURL.empty() ? kDefaultLocalAPIURL : c->APIURL;
    out << "Base API URL [" << shown << "]: " << std::flush;
    std::string url = readAnswer();
    if (url.empty()) {
      url = shown;
      saved.APIURL = envURL.empty() ? dropTrailingSlash(url) : "";
    } else {
      saved.APIURL = dropTrailingSlash(url);
    }
    c->APIURL = dropTrailingSlash(url);
    if (auto e = checkAPIURL(c->APIURL, "the base API URL")) {
      return std::unexpected(*e);
    }
    out << "API token (optional, press Enter to skip): " << std::flush;
    std::string token = readAnswer();
    // An empty answer keeps any token from the environment for this run only; saved.Token stays
    // empty.
    if (!token.empty()) {
      c->Token = token;
      saved.Token = token;
    }
    // Written even when both saved values are empty, so the next run finds a file and does not ask
    // again.
    if (auto e = saveGlobalConfig(env, saved)) {
      return std::unexpected(*e);
    }
    out << "Saved global config in ~/.vorlik/config\n";
  }
  // Cached only on success; an error path returns before this, so the next call loads again.
  env.configInForce = *c;
  return c;
}

Result<ProjectConfig> loadProjectConfig(const std::string& dir) {
  std::string path = dir + "/.vorlik/config.json";
  bool missing = false;
  auto data = readFile(path, &missing);
  if (!data) {
    return std::unexpected(data.error());
  }
  // As with the machine file, a missing link is an empty record, not an error.
  if (missing) {
    return ProjectConfig{};
  }
  auto c = decodeProjectConfig(*data);
  if (!c) {
    return std::unexpected(wrap("read " + path, c.error()));
  }
  return c;
}

ProjectContext projectContextIn(std::string root) {
  ProjectContext ctx;
  if (!root.empty()) {
    // A read or decode error is dropped here: link stays unset while root is still recorded.
    if (auto link = loadProjectConfig(root)) {
      ctx.link = std::move(*link);
    }
  }
  ctx.root = std::move(root);
  return ctx;
}

Status saveProjectConfig(const std::string& dir, const ProjectConfig& c) {
  std::string d = dir + "/.vorlik";
  if (auto e = makeDirs(d, 0700)) {
    return e;
  }
  return writeFileAtomic(d + "/config.json", encodeProjectConfig(c), 0600);
}

}  // namespace vorlik
