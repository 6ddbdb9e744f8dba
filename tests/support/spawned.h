#pragma once
// Runs of the program that a test kills at a moment of its choosing, and the litter they may
// leave: a child started without waiting, and the names in a folder.
#include <dirent.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/build_paths.h"
#include "support/process.h"

namespace vorlik::test {

// Names in the folder `dir` that start with `prefix`.
inline std::vector<std::string> namesIn(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with(prefix)) {
      out.emplace_back(e->d_name);
    }
  }
  ::closedir(d);
  return out;
}

// Starts the program under test with `args` in `env` and the working folder `cwd` (this
// process's when empty), standard input on /dev/null, standard output on `outFd` and standard
// error on `errFd` (on `outFd` when negative), and the signals this process ignores ignored.
// Throws when it cannot be started.
inline Process spawnVorlik(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& cwd,
                           int outFd, int errFd = -1) {
  return Process::start({.binary = vorlikBinary(),
                         .args = args,
                         .env = env,
                         .cwd = cwd,
                         .out = Stream::of(outFd),
                         .err = Stream::of(errFd < 0 ? outFd : errFd),
                         .keepSignals = true});
}

}  // namespace vorlik::test
