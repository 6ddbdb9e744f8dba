#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/cancel.h"
#include "util/errors.h"

namespace vorlik {

// One lock per key (an app, a folder) shared by every call of a server: writes to one app, and
// deploys of one folder, run one at a time.
class KeyedLocks {
 public:
  // Holds `key`'s lock, waiting for it; nullopt when `cancel` fires first.
  std::optional<std::unique_lock<std::timed_mutex>> lock(const std::string& key,
                                                         const CancelToken& cancel);

 private:
  std::mutex mu_;
  // Never erased: one small entry per app or folder a server touched.
  std::map<std::string, std::shared_ptr<std::timed_mutex>> locks_;
};

// The folders the calls of a server may act in: the client's workspace roots when it offers
// them, else the folder the server was started in.
class Workspace {
 public:
  // `start` is the server's working directory (already a real path, or empty when unknown).
  explicit Workspace(std::string start);
  // Takes the client's roots, as file:// URIs or paths; none leaves the start folder alone.
  void setRoots(const std::vector<std::string>& roots);
  // The real paths of the roots now in force.
  std::vector<std::string> roots() const;
  // The folder `path` names, read against the start folder (or the first root when the start
  // folder lies outside the roots): its real path, which must be a directory inside a root.
  // `path` empty names that base folder itself.
  Result<std::string> folderFor(std::string_view path) const;
  // The folder relative `path`s are read against.
  std::string base() const;

 private:
  std::string start_;
  mutable std::mutex mu_;
  std::vector<std::string> roots_;
};

// The real path of `path`, or an empty string when it cannot be resolved.
std::string realPath(const std::string& path);
// Whether real path `inner` is `outer` or lies under it.
bool isInside(std::string_view inner, std::string_view outer);
// Whether real path `folder` is "/" or a home folder (`home`, or one directly under /home,
// /Users or /root itself): a folder never deployed without being named.
bool isHomeOrRoot(std::string_view folder, std::string_view home);

}  // namespace vorlik
