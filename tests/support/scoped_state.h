#pragma once

// Guards for what belongs to the whole test process: each puts back what it found when the
// test's scope ends, however it ends (a failed ASSERT returns early).
//
//   ScopedEnvVar noColour("NO_COLOR", "1");      // unset or restored afterwards
//   ScopedWorkingDirectory in(tmp.path());      // back to the old folder afterwards

#include <optional>
#include <string>

namespace vorlik::test {

// Sets (or, with nullopt, removes) one variable of this process's environment.
class ScopedEnvVar {
 public:
  ScopedEnvVar(std::string name, const std::optional<std::string>& value);
  // Puts the old value back, or removes the variable when there was none.
  ~ScopedEnvVar();
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Makes `folder` this process's working directory; throws when it cannot.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::string& folder);
  // Returns to the folder that was the working directory before.
  ~ScopedWorkingDirectory();
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  std::string old_;
};

}  // namespace vorlik::test
