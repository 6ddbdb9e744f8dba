/*
 * Decides which folders a server's calls may act in, and runs work for one key at a time.
 * KeyedLocks keeps one timed mutex per key, made on first use and never dropped, and waits on it
 * in 50 ms slices so a cancelled call can give up. Workspace keeps the client's roots as real
 * paths under its own mutex and falls back to the start folder. folderFor resolves a path against
 * base() and accepts it only when its real path lies inside a root.
 */
#include "mcp/workspace.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "util/url.h"

namespace vorlik {

std::optional<std::unique_lock<std::timed_mutex>> KeyedLocks::lock(const std::string& key,
                                                                   const CancelToken& cancel) {
  // The mutex is fetched under mu_ but waited on outside it, so a long wait on one key never holds
  // up callers of other keys.
  std::shared_ptr<std::timed_mutex> m;
  {
    std::lock_guard guard(mu_);
    auto& slot = locks_[key];
    if (!slot) {
      slot = std::make_shared<std::timed_mutex>();
    }
    m = slot;
  }
  // The map keeps the mutex alive for as long as the server runs.
  std::unique_lock<std::timed_mutex> held(*m, std::defer_lock);
  // A waiting call stays cancellable: look at its token between short waits.
  while (!held.try_lock_for(std::chrono::milliseconds(50))) {
    if (cancel.cancelled()) {
      return std::nullopt;
    }
  }
  return held;
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return "";
  }
  return buf;
}

// A plain prefix test is not enough: with outer "/srv/app", "/srv/app/x" is inside but "/srv/app2"
// is not, because the next character must be '/'.
bool isInside(std::string_view inner, std::string_view outer) {
  if (outer.empty() || inner.empty()) {
    return false;
  }
  if (outer == "/") {
    return inner.starts_with("/");
  }
  return inner == outer || (inner.starts_with(outer) && inner[outer.size()] == '/');
}

bool isHomeOrRoot(std::string_view folder, std::string_view home) {
  if (folder == "/" || folder == "/root" || (!home.empty() && folder == home)) {
    return true;
  }
  for (std::string_view parent : {"/home/", "/Users/"}) {
    // Only a folder exactly one level below the parent matches: "/home/me" does, but
    // "/home/me/site" does not, because another '/' follows the prefix.
    if (folder.starts_with(parent) && folder.find('/', parent.size()) == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

Workspace::Workspace(std::string start) : start_(std::move(start)) {
  if (!start_.empty()) {
    roots_.push_back(start_);
  }
}

void Workspace::setRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> real;
  for (const std::string& r : roots) {
    std::string p = r;
    if (p.starts_with("file://")) {
      p = p.substr(7);
      // file://host/path: only the local form is a folder here.
      if (!p.starts_with("/")) {
        continue;
      }
      auto decoded = percentDecode(p, false);
      if (!decoded) {
        continue;
      }
      p = *decoded;
    }
    // Roots that cannot be resolved, such as folders that no longer exist, are dropped.
    if (std::string rp = realPath(p); !rp.empty()) {
      real.push_back(rp);
    }
  }
  std::lock_guard lock(mu_);
  // When no root resolves, the start folder is used instead; the realpath calls above run before
  // the lock is taken.
  roots_ = real.empty() && !start_.empty() ? std::vector<std::string>{start_} : real;
}

std::vector<std::string> Workspace::roots() const {
  std::lock_guard lock(mu_);
  return roots_;
}

std::string Workspace::base() const {
  std::vector<std::string> r = roots();
  for (const std::string& root : r) {
    if (isInside(start_, root)) {
      return start_;
    }
  }
  return r.empty() ? start_ : r.front();
}

Result<std::string> Workspace::folderFor(std::string_view path) const {
  std::string b = base();
  if (b.empty()) {
    return errorf("the server's working directory is gone; pass an absolute \"path\"");
  }
  std::string p(path);
  std::string full = p.empty() ? b : p.starts_with("/") ? p : b + "/" + p;
  std::string shown = p.empty() ? b : p;
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) {
    return errorf("argument \"path\": " + shown + " does not exist");
  }
  if (!S_ISDIR(st.st_mode)) {
    return errorf("argument \"path\": " + shown + " is not a directory");
  }
  // The check uses the resolved path, so a symlink leading out of every root is refused even when
  // its own name lies inside one.
  std::string real = realPath(full);
  std::vector<std::string> r = roots();
  for (const std::string& root : r) {
    if (isInside(real, root)) {
      return real;
    }
  }
  std::string list;
  for (const std::string& root : r) {
    list += (list.empty() ? "" : ", ") + root;
  }
  return errorf("argument \"path\": " + shown + " is outside the workspace (" + list + ")");
}

}  // namespace vorlik
