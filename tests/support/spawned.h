#pragma once
// Runs of the program that a test kills at a moment of its choosing, and the litter they may
// leave: a child started without waiting, its end status, and the names in a folder.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/build_paths.h"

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
// error on `errFd` (on `outFd` when negative); returns its process id (-1 on failure).
inline pid_t spawnVorlik(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& cwd,
                         int outFd, int errFd = -1) {
  std::vector<std::string> argvText{vorlik::test::vorlikBinary()};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvText) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) {
    envText.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (std::string& e : envText) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd < 0 ? outFd : errFd, 2);
  if (!cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  }
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// The wait status of the child `pid`, once it has ended.
inline int waitForEnd(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace vorlik::test
