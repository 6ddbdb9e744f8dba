#pragma once

// Runs the program (or any binary) as a child process for end-to-end tests.
//
// A Sandbox gives each test a fresh HOME and working folder (removed afterwards) and builds every
// child's environment from scratch: PATH kept, HOME set to the sandbox's home,
// VORLIK_SKIP_UPDATE_CHECK=1, VORLIK_WAIT_SCALE=0.01 (the program's pauses cut short), plus what
// the test sets; nothing else leaks in (no NO_COLOR unless set). Standard output and error are read
// together, so any amount of output is safe.
//
//   FakeControlPlane fake;
//   Sandbox sb;
//   sb.setEnv("VORLIK_API_URL", fake.url());
//   sb.work.write("Dockerfile", "FROM scratch\n");
//   RunResult r = sb.run({"apps"});
//   ASSERT_EQ(r.exitCode, 0) << r;
//   EXPECT_EQ(r.out, "...");
//
//   // Input on a pipe, a per-run environment change, a working sub-folder:
//   r = sb.run({"login"}, {.input = "y\n", .env = {{"NO_COLOR", "1"}}, .cwd = "web"});
//
//   // Standard input and output on a pseudo-terminal, with a scripted conversation:
//   r = sb.runPty({"deploy"}, {.steps = {{"Create it? [Y/n] ", "y\n"}, {"Watching", "\x03"}}});
//   EXPECT_THAT(r.terminal, HasSubstr("Create it? [Y/n] y\n"));   // the terminal echoes typing
//
//   // Another binary, for testing this helper itself:
//   r = sb.run({"-c", "echo hi"}, {.binary = "/bin/sh"});
//
// Steps: each waits until its text appears in the watched output (the terminal when standard
// output or error is on it, else standard output), counting only what came after the previous
// step's match, then types its bytes on standard input and/or sends a signal. A step that waits
// longer than its timeout, or a run longer than RunOptions::timeout, kills the child's process
// group and says so in RunResult::failure.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace vorlik::test {

// One step of a scripted conversation.
struct Step {
  // Text to wait for; empty: act at once.
  std::string waitFor{};
  // Bytes then written to standard input ("\x03" on a terminal is Ctrl+C).
  std::string type{};
  // Signal then sent to the child, 0 for none.
  int signal = 0;
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  // A condition outside the child's output that must hold too (after waitFor's text), such as a
  // request having reached a fake; looked at every 10 ms until it does.
  std::function<bool()> until{};
};

// Environment changes: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// How to run the child.
struct RunOptions {
  // Bytes on standard input, which then ends (a pipe, or typed on the terminal). Without input
  // and steps that type, standard input is /dev/null.
  std::optional<std::string> input{};
  // Start with standard input closed instead.
  bool closedStdin = false;
  // Which standard streams are on the pseudo-terminal (runPty sets the first two).
  bool stdinTerminal = false;
  bool stdoutTerminal = false;
  bool stderrTerminal = false;
  std::vector<Step> steps{};
  // Applied over the sandbox's environment for this run only.
  EnvChanges env{};
  // Working folder: empty is the sandbox's work folder; relative paths are inside it.
  std::string cwd{};
  // Whole-run limit; zero means none.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  // Program to run instead of the one under test.
  std::string binary{};
  // Terminal size.
  unsigned short columns = 80;
  unsigned short rows = 24;
};

// What a run gave.
struct RunResult {
  // Exit status; -1 when a signal ended the child.
  int exitCode = -1;
  // The signal that ended the child, 0 when it exited.
  int signal = 0;
  // The run or a step took too long and the child was killed.
  bool timedOut = false;
  // Standard output and error, when not on the terminal.
  std::string out;
  std::string err;
  // Everything the terminal showed (the child's output and the echo of typed input), with the
  // terminal's "\r\n" turned back into "\n".
  std::string terminal;
  // Why the conversation or the run stopped early; empty when every step ran.
  std::string failure;
};

// All of a result, for assertion messages: ASSERT_EQ(r.exitCode, 0) << r;
std::ostream& operator<<(std::ostream& os, const RunResult& r);

// The VORLIK_WAIT_SCALE every run gets unless the test unsets it.
inline constexpr const char* kTestWaitScale = "0.01";

// A test's private home and working folder, and the environment of every run in them.
class Sandbox {
 public:
  // HOME of every run.
  TempDir home;
  // Default working folder of every run.
  TempDir work;

  // Sets (or replaces) a variable for every later run.
  void setEnv(std::string name, std::string value);
  // Removes a variable, including one of the defaults, for every later run.
  void unsetEnv(std::string name);
  // The environment a run with `changes` gets, as NAME -> value.
  std::map<std::string, std::string> environment(const EnvChanges& changes = {}) const;

  // Saves a machine configuration (mode 0600) that signs every run in to `apiURL`.
  void signIn(const std::string& apiURL, const std::string& token = "tok",
              const std::string& projectID = "proj_1") const;
  // Runs the program with `args` and waits for it to end.
  RunResult run(std::vector<std::string> args, RunOptions opts = {}) const;
  // As run, with standard input and output on a pseudo-terminal.
  RunResult runPty(std::vector<std::string> args, RunOptions opts = {}) const;

 private:
  EnvChanges env_;
};

}  // namespace vorlik::test
