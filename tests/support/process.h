#pragma once

// The one way tests start another program: a child process with a given argument list,
// environment, working folder and standard streams, killed when its handle goes away.
//
//   // Start and wait: the exit status of `sh -n`, its messages on the test's own output.
//   int status = Process::start({.binary = "/bin/sh", .args = {"-n", "-c", script},
//                                .out = Stream::inherit(), .err = Stream::inherit()})
//                    .wait();
//
//   // Start in the background, output and errors together on one pipe read by the test:
//   Process p = Process::start({.binary = devplaneBinary(), .args = {"-addr", "127.0.0.1:0"},
//                               .err = Stream::sameAsOut()});
//   read(p.out().get(), ...);
//   p.signal(SIGTERM);
//   int status = p.wait();

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/unique_fd.h"

namespace vorlik::test {

// Where one of the child's standard streams comes from (standard input) or goes to.
struct Stream {
  enum class Kind { Inherit, DevNull, Closed, Pipe, Fd, SameAsOut };
  Kind kind = Kind::DevNull;
  // The descriptor of this process put on the stream, for Kind::Fd; it stays the caller's.
  int fd = -1;

  // This process's own stream of the same number.
  static Stream inherit() { return {Kind::Inherit}; }
  // /dev/null.
  static Stream devNull() { return {Kind::DevNull}; }
  // No descriptor at all.
  static Stream closed() { return {Kind::Closed}; }
  // A pipe whose other end the Process holds (in(), out() or err()).
  static Stream pipe() { return {Kind::Pipe}; }
  // The caller's descriptor `fd`, such as a file, /dev/full or a pseudo-terminal.
  static Stream of(int fd) { return {Kind::Fd, fd}; }
  // Standard error only: wherever standard output goes.
  static Stream sameAsOut() { return {Kind::SameAsOut}; }
};

// What to start.
struct Launch {
  // Path of the program.
  std::string binary;
  // argv[0]; empty: `binary`.
  std::string name{};
  // Arguments after argv[0].
  std::vector<std::string> args{};
  // The child's whole environment; nullopt: this process's.
  std::optional<std::map<std::string, std::string>> env{};
  // Working folder; empty: this process's.
  std::string cwd{};
  Stream in = Stream::devNull();
  Stream out = Stream::pipe();
  Stream err = Stream::pipe();
  // Start the child in a session of its own, whose process group is killed with it; with
  // `terminal` (a pseudo-terminal's child side) as its controlling terminal.
  bool ownSession = true;
  int terminal = -1;
  // Keep the signals this process ignores or blocks ignored and blocked in the child, as exec
  // alone does; by default the child starts with every signal's default handling.
  bool keepSignals = false;
};

// A started child. Dropping the handle kills the child if it still runs, and whatever is left in
// its process group when it has its own session, and reaps it.
class Process {
 public:
  // Starts `launch`; throws std::runtime_error when the program cannot be started (no such
  // program, a working folder that cannot be entered, fork or pipe failing).
  static Process start(const Launch& launch);

  // No child.
  Process() = default;
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // The child's process id.
  pid_t pid() const { return pid_; }
  // This side of the pipes asked for (empty otherwise): writing to in(), reading out() and err().
  UniqueFd& in() { return in_; }
  UniqueFd& out() { return out_; }
  UniqueFd& err() { return err_; }

  // Sends `sig` to the child alone, unless it has been reaped.
  void signal(int sig) const;
  // Sends SIGKILL to the child and, with its own session, to its whole process group.
  void killAll() const;
  // Waits for the child to end and returns its wait status (the same on every later call).
  int wait();
  // Whether the child has ended, without blocking; reaps it when it has.
  bool ended();

  // The exit code of a wait status, -1 when a signal ended the child.
  static int exitCodeOf(int status);

 private:
  void dispose();

  pid_t pid_ = -1;
  bool ownSession_ = false;
  bool reaped_ = false;
  int status_ = 0;
  UniqueFd in_, out_, err_;
};

}  // namespace vorlik::test
