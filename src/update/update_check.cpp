/*
 * Decides before a command runs whether this build is older than the latest published release; if
 * so, it prints a refusal with an upgrade command and yields exit status 6. The latest version
 * comes from a JSON cache file when its stamp is at most 60 seconds old. Otherwise it comes from
 * one GET to the registry, whose answer is checked and then cached. The upgrade command depends on
 * where the running executable really lives: inside an npm package folder, in dpkg's file list, in
 * an install-script folder, or else a source build. Every failure along the way reads as "no newer
 * release".
 */
#include "update/update_check.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ostream>

#include "core/config.h"
#include "core/settings.h"
#include "core/terminal.h"
#include "core/version.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/text.h"

namespace vorlik {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultRegistryURL = "https://vorlik.dev/vorlik-cli/latest";
constexpr std::string_view kDefaultInstallURL = "https://vorlik.dev/install.sh";
// The whole registry exchange; the command waits on it before running. Tests shorten it with
// VORLIK_UPDATE_CHECK_MS.
constexpr auto kRegistryTimeout = 2500ms;
// How long a registry answer is trusted before asking again.
constexpr int64_t kCacheFreshSeconds = 60;

// A variable set to the empty string counts as unset, so the fallback is used.
std::string setting(const Env& env, const char* name, std::string_view fallback) {
  std::string v = env.getenv(name);
  return v.empty() ? std::string(fallback) : v;
}

// Read from the Env's clock; both the cache stamp and the freshness check come from here.
int64_t unixSeconds(Env& env) {
  return std::chrono::duration_cast<std::chrono::seconds>(env.clock.now().time_since_epoch())
      .count();
}

// A decimal integer with an optional sign, the whole text; nullopt otherwise.
std::optional<int64_t> parseInteger(std::string_view s) {
  // from_chars rejects a leading '+', so it is stripped here; a '-' right after it is refused, or
  // "+-5" would parse as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') {
      return std::nullopt;
    }
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Empty text, a value beyond int64_t, or trailing characters such as "3a" all give nullopt.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

// Example: " v1.4.0-rc.1+b" is trimmed, loses the 'v' and everything from the first '-' or '+',
// leaving "1.4.0", which gives {1, 4, 0}. Missing pieces stay 0, so "2" gives {2, 0, 0}, while
// "1.x" or "" gives {0, 0, 0}.
std::array<int64_t, 3> versionParts(std::string_view text) {
  std::string t = trimSpace(text);
  std::string_view s = t;
  if (!s.empty() && s.front() == 'v') {
    s.remove_prefix(1);
  }
  s = s.substr(0, s.find_first_of("-+"));
  std::array<int64_t, 3> parts{0, 0, 0};
  for (size_t i = 0; i < 3; ++i) {
    // The third piece keeps any further dots, so "1.2.3.4" fails to parse.
    size_t dot = i < 2 ? s.find('.') : std::string_view::npos;
    auto piece = s.substr(0, dot);
    auto n = parseInteger(piece);
    if (!n) {
      return {0, 0, 0};
    }
    parts[i] = *n;
    if (dot == std::string_view::npos) {
      break;
    }
    s.remove_prefix(dot + 1);
  }
  return parts;
}

// Compares major, then minor, then patch as numbers, so "1.10.0" is newer than "1.9.9". Equal
// versions give false. Suffixes were cut off, so "2.0.0-rc.1" equals "2.0.0".
bool newerThan(std::string_view a, std::string_view b) {
  auto pa = versionParts(a);
  auto pb = versionParts(b);
  for (size_t i = 0; i < 3; ++i) {
    if (pa[i] != pb[i]) {
      return pa[i] > pb[i];
    }
  }
  return false;
}

namespace {
constexpr char kCacheFile[] = "/update-check.json";
}  // namespace

std::string updateCachePath(const Env& env) {
  auto dir = vorlikDir(env);
  if (!dir) {
    return "";
  }
  return *dir + kCacheFile;
}

CachedVersion readUpdateCache(Env& env) {
  std::string path = updateCachePath(env);
  if (path.empty()) {
    return {};
  }
  auto data = readFile(path);
  if (!data) {
    return {};
  }
  auto doc = decodeJsonObject(*data);
  std::string latest;
  int64_t checkedAt = 0;
  // The entry counts as absent when the document is not an object or either field reader reports a
  // failure.
  if (!doc || readStringField(*doc, "latest", latest) ||
      readIntField(*doc, "checked_at", checkedAt)) {
    return {};
  }
  // A stamp in the future counts as fresh: the elapsed time is negative.
  if (unixSeconds(env) - checkedAt > kCacheFreshSeconds) {
    return {};
  }
  // An empty stored version reads as not found, so the caller falls back to the registry.
  return {latest, !latest.empty()};
}

void writeUpdateCache(Env& env, std::string_view version) {
  auto dir = vorlikDir(env);
  // The folder also holds the token: private even when this is the first to make it.
  if (!dir || version.empty() || makeDirs(*dir, 0700)) {
    return;
  }
  // writeFileAtomic replaces the file whole, so a reader sees the old entry or the new one. Its
  // status is dropped so the check stays silent.
  std::string path = *dir + kCacheFile;
  OrderedJson entry;
  entry["latest"] = std::string(version);
  entry["checked_at"] = unixSeconds(env);
  (void)writeFileAtomic(path, encodeJson(entry), 0644);
}

namespace {

// A release string as the registry publishes them ("1.4.0", "v2.0.0-rc.1+build"); anything else
// (a broken or hostile answer) is neither shown in the refusal nor cached.
bool plausibleVersion(std::string_view v) {
  // Up to 64 letters, digits, '.', '-' or '+'; spaces, control bytes and escape sequences are
  // refused.
  return !v.empty() && v.size() <= 64 && std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+';
  });
}

}  // namespace

std::string latestPublished(Env& env) {
  // A fresh cache hit skips the network; the cached text is returned as stored.
  if (auto cached = readUpdateCache(env); cached.found) {
    return cached.version;
  }
  HttpRequest req;
  req.method = "GET";
  req.url = setting(env, "VORLIK_REGISTRY_URL", kDefaultRegistryURL);
  req.timeout = shortenedWait(env, "VORLIK_UPDATE_CHECK_MS", kRegistryTimeout);
  auto resp = env.http.send(req);
  // A transport failure or any status other than 200, redirects included, yields the empty string,
  // which callers read as unknown.
  if (!resp || resp->status != 200) {
    return "";
  }
  auto doc = decodeJsonObject(resp->body);
  std::string latest;
  // Only an answer that passes plausibleVersion is cached, so a bad one is fetched again next run
  // rather than served from the cache.
  if (!doc || readStringField(*doc, "version", latest) || !plausibleVersion(latest)) {
    return "";
  }
  writeUpdateCache(env, latest);
  return latest;
}

std::string runningExecutable() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the length it returns bounds the string.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // A result that fills the whole buffer may be cut short, so it is treated as unknown.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) {
    return "";
  }
  return std::string(buf, static_cast<size_t>(n));
}

InstallKind installKindOf(std::string_view realPath, const InstallFacts& facts) {
  // The npm test comes first, so a package copy wins even when dpkg also lists the path.
  if (realPath.find("/node_modules/vorlik-cli/") != std::string_view::npos) {
    return InstallKind::Npm;
  }
  if (facts.listedByDpkg) {
    return InstallKind::Apt;
  }
  size_t slash = realPath.rfind('/');
  // Example: "/home/u/.local/bin/vorlik" gives folder "/home/u/.local/bin". A path with no slash
  // has an empty folder and never matches.
  std::string_view folder = slash == std::string_view::npos ? "" : realPath.substr(0, slash);
  for (const std::string& dir : facts.scriptDirs) {
    std::string_view d = dir;
    // Trailing slashes are dropped so "…/bin/" and "…/bin" name the same folder; a lone "/" is
    // kept.
    while (d.size() > 1 && d.back() == '/') {
      d.remove_suffix(1);
    }
    if (!d.empty() && folder == d) {
      return InstallKind::Script;
    }
  }
  return InstallKind::Source;
}

bool listedIn(const std::string& listFile, std::string_view path) {
  auto text = readFile(listFile);
  if (!text || path.empty()) {
    return false;
  }
  // Walks one line at a time; the last line needs no newline, and a line must equal the path
  // exactly, untrimmed.
  for (std::string_view rest = *text; !rest.empty();) {
    size_t end = rest.find('\n');
    if (rest.substr(0, end) == path) {
      return true;
    }
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
  }
  return false;
}

std::string upgradeCommand(const Env& env, const std::string& executablePath,
                           const std::string& dpkgList) {
  std::string path = executablePath;
  // A relative path is joined to the working directory after dropping a leading "./", so
  // "./bin/vorlik" under "/w" becomes "/w/bin/vorlik". With no working directory it stays
  // relative.
  if (!path.empty() && path.front() != '/') {
    if (auto cwd = env.workingDirectory()) {
      std::string_view rel = path;
      if (rel.starts_with("./")) {
        rel.remove_prefix(2);
      }
      path = *cwd + "/" + std::string(rel);
    }
  }
  if (!path.empty()) {
    // When realpath fails, the unresolved path is kept and classified as it stands.
    if (char* real = realpath(path.c_str(), nullptr); real != nullptr) {
      path = real;
      free(real);
    }
  }
  InstallFacts facts;
  // An empty path is never listed, has no folder and is not under node_modules, so it ends as a
  // source build.
  facts.listedByDpkg = listedIn(dpkgList, path);
  // Where the install script puts the program; it leaves no other mark.
  if (std::string home = env.getenv("HOME"); !home.empty()) {
    facts.scriptDirs.push_back(home + "/.local/bin");
  }
  if (std::string dir = env.getenv("VORLIK_INSTALL_DIR"); !dir.empty()) {
    facts.scriptDirs.push_back(dir);
  }
  switch (installKindOf(path, facts)) {
    case InstallKind::Npm:
      return "npm install -g vorlik-cli@latest";
    case InstallKind::Apt:
      return "sudo apt update && sudo apt install --only-upgrade vorlik";
    case InstallKind::Script:
      return "curl -fsSL " + setting(env, "VORLIK_INSTALL_URL", kDefaultInstallURL) + " | sh";
    case InstallKind::Source:
      break;
  }
  return "git pull, then rebuild and reinstall vorlik from its source tree";
}

std::optional<std::string> outdatedBy(Env& env, std::string_view currentVersion) {
  // Any non-empty value turns the check off, "0" included.
  if (!env.getenv("VORLIK_SKIP_UPDATE_CHECK").empty()) {
    return std::nullopt;
  }
  // Such builds never touch the cache or the network.
  if (currentVersion.empty() || currentVersion == "dev") {
    return std::nullopt;
  }
  std::string latest = latestPublished(env);
  if (latest.empty() || !newerThan(latest, currentVersion)) {
    return std::nullopt;
  }
  return latest;
}

std::string refusalText(std::string_view currentVersion, std::string_view latest,
                        std::string_view upgrade) {
  std::string out;
  out += "vorlik " + std::string(currentVersion) + " is out of date — " + std::string(latest) +
         " is available.\n\n";
  out += "  " + std::string(upgrade) + "\n\n";
  out += "An old CLI talks to a control plane that has moved on, and the errors it\n";
  out += "reports are rarely the real problem. Update first, then run this again.\n";
  out += "\n(VORLIK_SKIP_UPDATE_CHECK=1 runs anyway.)\n";
  return out;
}

std::optional<int> enforceLatest(Env& env) {
  auto latest = outdatedBy(env, version);
  if (!latest) {
    return std::nullopt;
  }
  // The version word comes from the registry: a terminal shows it rather than obeys it.
  env.term.err << shownErr(env,
                           refusalText(version, *latest, upgradeCommand(env, runningExecutable())),
                           true)
               << std::flush;
  // The stream is flushed first so the whole refusal is written before the caller exits with this
  // status.
  return 6;
}

}  // namespace vorlik
