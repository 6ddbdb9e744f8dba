#include "deploy/deploy_all.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>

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

// Changes back to the directory it was made in when it goes out of scope.
class WorkingDirectoryGuard {
 public:
  explicit WorkingDirectoryGuard(std::string dir) : dir_(std::move(dir)) {}
  ~WorkingDirectoryGuard() { [[maybe_unused]] int rc = ::chdir(dir_.c_str()); }
  WorkingDirectoryGuard(const WorkingDirectoryGuard&) = delete;
  WorkingDirectoryGuard& operator=(const WorkingDirectoryGuard&) = delete;

 private:
  std::string dir_;
};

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

}  // namespace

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

Status runDeployAll(Env& env, std::string_view project) {
  std::error_code ec;
  std::filesystem::path cwdPath = std::filesystem::current_path(ec);
  if (ec) {
    return Error("working directory: " + ec.message());
  }
  const std::string cwd = cwdPath.string();
  std::string dir = cwd;
  for (;;) {
    if (entryExists(dir + "/" + kListFile) || entryExists(dir + "/" + kListJSON)) {
      break;
    }
    std::string parent = cleanPath(dir + "/..");
    if (parent == dir) {
      return Error("no .vorlik-apps or vorlik-apps.json found (searched up from " + cwd + ")");
    }
    dir = std::move(parent);
  }
  auto paths = loadVorlikApps(dir);
  if (!paths) {
    return paths.error();
  }
  std::string projectID = trimSpace(project);
  if (projectID.empty()) {
    projectID = "default";
  }
  const size_t count = paths->size();
  env.term.out << "Deploying " << count << " app(s) from " << shownOut(env, dir) << "\n";

  WorkingDirectoryGuard restore(cwd);
  for (size_t i = 0; i < count; ++i) {
    const std::string& path = (*paths)[i];
    std::string target = joinPath(dir, path);
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) {
      Error why(osErrorText("stat", target, errno));
      return Error::withCause("app path " + quote(path) + " not found: " + why.text(), why);
    }
    std::string name = appNameFor(path, target);
    env.term.out << "\n[" << (i + 1) << "/" << count << "] " << shownOut(env, path) << " ("
                 << shownOut(env, name) << ")\n"
                 << std::flush;
    if (::chdir(target.c_str()) != 0) {
      Error why(osErrorText("chdir", target, errno));
      return Error::withCause("chdir " + target + ": " + why.text(), why);
    }
    if (auto err = runDeployWithWatch(env, name, projectID, false)) {
      return Error::withCause(path + ": " + err->text(), *err);
    }
  }
  env.term.out << "\nDeployed " << count
               << " app(s) successfully. Run 'vorlik status' in each app dir to watch build "
                  "progress.\n";
  return std::nullopt;
}

}  // namespace vorlik
