#include "deploy/deploy_all.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>

#include "core/exit_codes.h"
#include "core/terminal.h"
#include "deploy/deploy.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/match.h"
#include "util/text.h"

namespace vorlik {
namespace {

constexpr const char* kListFile = ".vorlik-apps";
constexpr const char* kListJSON = "vorlik-apps.json";

std::string joinPath(std::string_view dir, std::string_view rel) {
  return cleanPath(std::string(dir) + "/" + std::string(rel));
}

// The last element of a path, trailing slashes ignored; "." for an empty path.
std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) {
    path.remove_suffix(1);
  }
  if (path.empty()) {
    return ".";
  }
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) {
    return std::string(path);
  }
  return std::string(path.substr(slash + 1));
}

bool entryExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Refuses `target` (already found by stat as `st`) as chdir would refuse it.
Status refuseLikeChdir(const std::string& target, const struct stat& st) {
  int refused = 0;
  if (!S_ISDIR(st.st_mode)) {
    refused = ENOTDIR;
  } else if (::faccessat(AT_FDCWD, target.c_str(), X_OK, AT_EACCESS) != 0) {
    refused = errno;
  }
  if (refused == 0) {
    return std::nullopt;
  }
  Error why(osErrorText("chdir", target, refused));
  return Error::withCause("chdir " + target + ": " + why.text(), why);
}

// `target` as the system would report it once changed into: symbolic links resolved.
Result<std::string> physicalDirectory(const std::string& target) {
  std::error_code ec;
  std::filesystem::path physical = std::filesystem::canonical(target, ec);
  if (ec) {
    return std::unexpected(wrap("working directory", Error(ec.message())));
  }
  return physical.string();
}

std::vector<std::string> listedPaths(std::string_view text) {
  std::vector<std::string> paths;
  for (const std::string& line : split(text, '\n')) {
    std::string path = trimSpace(line);
    if (path.empty() || path.starts_with('#')) {
      continue;
    }
    paths.push_back(std::move(path));
  }
  return paths;
}

// The "apps" array; none when the text does not decode as the list.
std::optional<std::vector<std::string>> jsonPaths(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc || !doc->is_object()) {
    return std::nullopt;
  }
  auto it = doc->find("apps");
  if (it == doc->end() || it->is_null()) {
    return std::vector<std::string>();
  }
  if (!it->is_array()) {
    return std::nullopt;
  }
  std::vector<std::string> paths;
  for (const Json& v : *it) {
    if (!v.is_string()) {
      return std::nullopt;
    }
    paths.push_back(v.get<std::string>());
  }
  return paths;
}

// Whether `path` is `root` or lies below it (both physical, without a trailing slash).
bool within(std::string_view path, std::string_view root) {
  if (!path.starts_with(root)) {
    return false;
  }
  return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

}  // namespace

Result<std::vector<std::string>> physicalAppFolders(const std::string& dir,
                                                    const std::vector<std::string>& paths) {
  auto root = physicalDirectory(dir);
  if (!root) {
    return std::unexpected(root.error());
  }
  std::vector<std::string> folders;
  for (const std::string& path : paths) {
    std::string target = joinPath(dir, path);
    std::error_code ec;
    std::filesystem::path physical = std::filesystem::canonical(target, ec);
    if (ec) {
      // Not there (yet): the deploy loop reports it when it gets there.
      folders.push_back(target);
      continue;
    }
    // A cloned list must not pack and upload (or write a link into) a folder outside it.
    if (!within(physical.string(), *root)) {
      return errorf("app path " + quote(path) + " leads outside " + *root + " (to " +
                    physical.string() + "); nothing was deployed");
    }
    folders.push_back(physical.string());
  }
  return folders;
}

Result<std::vector<std::string>> loadVorlikApps(const std::string& dir) {
  if (auto text = readFile(dir + "/" + kListFile)) {
    std::vector<std::string> paths = listedPaths(*text);
    if (!paths.empty()) {
      return paths;
    }
  }
  if (auto text = readFile(dir + "/" + kListJSON)) {
    if (auto paths = jsonPaths(*text); paths && !paths->empty()) {
      return *paths;
    }
  }
  return errorf("no .vorlik-apps or vorlik-apps.json found in " + dir);
}

std::string appNameFor(std::string_view path, std::string_view target) {
  std::string name = lastElement(path);
  if (name == "." || name == "..") {
    return lastElement(target);
  }
  return name;
}

// The nearest folder from the working directory up that holds the list of app paths.
Result<std::string> findAppsListFolder(Env& env) {
  auto start = env.workingDirectory();
  if (!start) {
    return std::unexpected(start.error());
  }
  const std::string cwd = *start;
  std::string dir = cwd;
  while (!entryExists(dir + "/" + kListFile) && !entryExists(dir + "/" + kListJSON)) {
    std::string parent = cleanPath(dir + "/..");
    if (parent == dir) {
      return errorf("no .vorlik-apps or vorlik-apps.json found (searched up from " + cwd + ")");
    }
    dir = std::move(parent);
  }
  return dir;
}

Status runDeployAll(Env& env, std::string_view project) {
  DeployOptions opts{.all = true, .project = std::string(project), .guided = false};
  return runDeployAll(env, opts);
}

namespace {

// One app that did not come out confirmed: its path as listed, how it ended, and the error the
// command ends with when it is the only one.
struct AppFailure {
  std::string path;
  Outcome outcome;
  Error err;
};

// The failure whose exit status is the worst (highest); the first of equals.
const AppFailure& worstFailure(const std::vector<AppFailure>& failed) {
  const AppFailure* worst = &failed.front();
  for (const AppFailure& f : failed) {
    if (exitCodeFor(f.err) > exitCodeFor(worst->err)) {
      worst = &f;
    }
  }
  return *worst;
}

// The apps that failed as one error: a single one as its own, several named with their
// outcomes; the exit status is the worst (highest) among them.
Error worstOf(const std::vector<AppFailure>& failed, size_t count) {
  if (failed.size() == 1) {
    return failed.front().err;
  }
  int code = 0;
  std::string names;
  for (const AppFailure& f : failed) {
    code = std::max(code, exitCodeFor(f.err));
    names +=
        (names.empty() ? "" : ", ") + f.path + " (" + std::string(outcomeName(f.outcome)) + ")";
  }
  return Error::coded(code, Error(std::to_string(failed.size()) + " of " + std::to_string(count) +
                                  " apps not confirmed live: " + names));
}

// The state of one `deploy all` run: the apps that failed so far and how the run's end is told
// to its observer.
class AllRun {
 public:
  AllRun(Env& env, const DeployOptions& opts, size_t count)
      : opts_(opts), count_(count), observer_(env.observer) {}

  // The run moves on to the app at `path` ("" when it leaves the last one).
  void onApp(std::string_view path) const {
    if (observer_ != nullptr && observer_->onApp) {
      observer_->onApp(path);
    }
  }

  // Ends the run with `err`, telling the observer the outcome of its worst app, else how every
  // app ended.
  Status finish(Status err) const {
    onApp("");
    if (observer_ != nullptr && observer_->onEnd) {
      int code = exitCodeFor(err);
      Outcome overall = opts_.watch ? Outcome::Live : Outcome::Detached;
      if (!failed_.empty()) {
        overall = worstFailure(failed_).outcome;
      } else if (err) {
        overall = Outcome::Failed;
      }
      observer_->onEnd(RunEnd{.outcome = overall,
                              .ok = !err && outcomeConfirmed(overall),
                              .exitCode = code,
                              .error = err ? err->text() : "",
                              .next = remedyFor(code)});
    }
    return err;
  }

  // Records an app that failed; without -strict the first failure ends the command, as it
  // always has, and the status it ends with is returned.
  std::optional<Status> failure(AppFailure f) {
    failed_.push_back(std::move(f));
    if (!opts_.strict) {
      return finish(worstOf(failed_, count_));
    }
    return std::nullopt;
  }

  // Ends the run once every app had its turn.
  Status end(Env& env) const {
    if (!failed_.empty()) {
      return finish(worstOf(failed_, count_));
    }
    if (opts_.watch) {
      env.term.out << "\nDeployed " << count_ << " app(s); all live.\n";
    } else {
      env.term.out << "\nDeployed " << count_
                   << " app(s) successfully. Run 'vorlik status' in each app dir to watch build "
                      "progress.\n";
    }
    return finish(std::nullopt);
  }

 private:
  const DeployOptions& opts_;
  size_t count_;
  const RunObserver* observer_;
  std::vector<AppFailure> failed_;
};

// Where one listed app is: its path as listed and the folder it was checked to be, links
// resolved, and its place in the list.
struct ListedApp {
  const std::string& path;
  const std::string& target;
  size_t index;
  size_t count;
};

// Deploys one listed app from its own folder; the failure, if it did not come out confirmed.
std::optional<AppFailure> deployListed(Env& env, const DeployOptions& opts, const AllRun& run,
                                       const std::string& dir, const ListedApp& app) {
  const std::string& path = app.path;
  // Checked before with links resolved; deploying that folder, a link changed since cannot
  // lead elsewhere.
  struct stat st;
  if (::stat(app.target.c_str(), &st) != 0) {
    Error why(osErrorText("stat", app.target, errno));
    return AppFailure{
        path, Outcome::Failed,
        Error::withCause("app path " + quote(path) + " not found: " + why.text(), why)};
  }
  std::string name = appNameFor(path, joinPath(dir, path));
  env.term.out << "\n[" << (app.index + 1) << "/" << app.count << "] " << shownOut(env, path)
               << " (" << shownOut(env, name) << ")\n"
               << std::flush;
  run.onApp(path);
  // Each app deploys from its own directory; the process itself stays where it is.
  if (auto refused = refuseLikeChdir(app.target, st)) {
    return AppFailure{path, Outcome::Failed, *refused};
  }
  auto root = physicalDirectory(app.target);
  if (!root) {
    return AppFailure{path, Outcome::Failed,
                      Error::withCause(path + ": " + root.error().text(), root.error())};
  }
  DeployOptions one = opts;
  one.name = name;
  one.guided = false;
  DeployOutcome got = deployFolder(env, *root, one);
  if (got.status) {
    return AppFailure{path, got.outcome,
                      Error::withCause(path + ": " + got.status->text(), *got.status)};
  }
  return std::nullopt;
}

}  // namespace

Status runDeployAll(Env& env, const DeployOptions& opts) {
  auto found = findAppsListFolder(env);
  if (!found) {
    return found.error();
  }
  const std::string& dir = *found;
  auto paths = loadVorlikApps(dir);
  if (!paths) {
    return paths.error();
  }
  auto folders = physicalAppFolders(dir, *paths);
  if (!folders) {
    return folders.error();
  }
  DeployOptions each = opts;
  each.project = trimSpace(opts.project);
  if (each.project.empty()) {
    each.project = "default";
  }
  const size_t count = paths->size();
  env.term.out << "Deploying " << count << " app(s) from " << shownOut(env, dir) << "\n";
  AllRun run(env, opts, count);
  for (size_t i = 0; i < count; ++i) {
    ListedApp app{.path = (*paths)[i], .target = (*folders)[i], .index = i, .count = count};
    if (auto failed = deployListed(env, each, run, dir, app)) {
      if (auto end = run.failure(std::move(*failed))) {
        return *end;
      }
    }
  }
  return run.end(env);
}

}  // namespace vorlik
