/*
 * Runs a child under a poll loop that serves every stream at once. runChild optionally opens a
 * pseudo-terminal and starts a Process, then repeatedly advances scripted steps, writes pending
 * input, checks deadlines, polls the output pipes, the terminal master, the input and a process
 * descriptor, and drains whatever arrived. The lambdas share one set of state: pending and
 * pendingAt, inFd, cursor and pendingCR. Sandbox builds each run's environment, binary and working
 * folder and hands them to runChild; operator<< formats a RunResult for assertion messages.
 */
#include "support/run_vorlik.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "support/process.h"
#include "util/unique_fd.h"

namespace vorlik::test {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throwErrno(const std::string& what, int err = errno) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

// Every descriptor the loop reads or writes is non-blocking, so read and write return EAGAIN
// instead of stalling the other streams.
void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Appends terminal output with "\r\n" turned into "\n"; a "\r" at the end of a chunk waits in
// `pendingCR` for the next one.
void appendTerminal(std::string& dst, std::string_view chunk, bool& pendingCR) {
  // Chunks "a\r" then "\nb" give "a" with pendingCR set, then "\n" and "b", so "a\nb"; "\rx" keeps
  // its "\r".
  for (char c : chunk) {
    if (pendingCR) {
      pendingCR = false;
      if (c == '\n') {
        dst += '\n';
        continue;
      }
      dst += '\r';
    }
    if (c == '\r') {
      pendingCR = true;
      continue;
    }
    dst += c;
  }
}

std::string millis(std::chrono::milliseconds d) {
  return std::to_string(d.count()) + "ms";
}

// Quotes and escapes newline, quote and backslash for failure messages: a"b becomes "a\"b".
std::string shown(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Starts `launch` with its standard streams as `o` asks and follows the child to its end.
RunResult runChild(Launch launch, const RunOptions& o) {
  // A write to a pipe whose reader has gone must fail with EPIPE, not end the test process.
  static std::once_flag ignoreSigpipe;
  std::call_once(ignoreSigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  bool onTerminal = o.stdinTerminal || o.stdoutTerminal || o.stderrTerminal;
  // Without input or typing steps, launch.in keeps its /dev/null default.
  bool typing = o.input.has_value() || std::any_of(o.steps.begin(), o.steps.end(),
                                                   [](const Step& s) { return !s.type.empty(); });

  UniqueFd master, slave;
  if (onTerminal) {
    int m = -1, s = -1;
    winsize ws{};
    ws.ws_col = o.columns;
    ws.ws_row = o.rows;
    // The terminal gets its size at creation. Both ends are marked close-on-exec so the child only
    // receives the slave through dup2 onto 0 to 2.
    if (::openpty(&m, &s, nullptr, nullptr, &ws) != 0) {
      throwErrno("openpty");
    }
    master.reset(m);
    slave.reset(s);
    ::fcntl(m, F_SETFD, FD_CLOEXEC);
    ::fcntl(s, F_SETFD, FD_CLOEXEC);
    setNonBlocking(m);
  }

  // The value is -1 without a terminal; with ownSession left true the child makes the slave its
  // controlling terminal.
  launch.terminal = slave.get();
  if (o.stdinTerminal) {
    launch.in = Stream::of(slave.get());
  } else if (o.closedStdin) {
    launch.in = Stream::closed();
  } else if (typing) {
    launch.in = Stream::pipe();
  }
  launch.out = o.stdoutTerminal ? Stream::of(slave.get()) : Stream::pipe();
  launch.err = o.stderrTerminal ? Stream::of(slave.get()) : Stream::pipe();
  Process child = Process::start(launch);
  // With the parent's copy of the slave closed, reads on the master fail once the child and its
  // descendants have closed theirs, and drainInto treats that as the end.
  slave.reset();
  UniqueFd& parentIn = child.in();
  UniqueFd& parentOut = child.out();
  UniqueFd& parentErr = child.err();
  for (UniqueFd* fd : {&parentIn, &parentOut, &parentErr}) {
    if (*fd) {
      setNonBlocking(fd->get());
    }
  }
  RunResult result;
  bool pendingCR = false;
  // A failed pidfd_open yields -1, so pidfd is empty and the loop falls back to polling ended()
  // every 10 ms.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  // The descriptor input goes to; -1 once nothing more can be written.
  int inFd = o.stdinTerminal ? master.get() : parentIn.get();
  // What is still to be written starts at pendingAt: erasing the front of a 64 MB input after
  // every pipe-sized write made feeding it quadratic.
  std::string pending = o.input.value_or("");
  size_t pendingAt = 0;
  int pendingSignal = 0;
  size_t step = 0;
  size_t cursor = 0;
  bool watchTerminal = o.stdoutTerminal || o.stderrTerminal;
  auto start = Clock::now();
  auto never = Clock::time_point::max();
  // A zero timeout means no whole-run deadline.
  auto deadline = o.timeout.count() > 0 ? start + o.timeout : never;
  // The first step's clock starts at launch; each later step's clock starts when the step before
  // it acts.
  auto stepDeadline = o.steps.empty() ? never : start + o.steps[0].timeout;

  // Reads what is available on `fd` into `dst`; closes it at its end.
  auto drainInto = [&](UniqueFd& fd, std::string& dst, bool terminal) {
    char buf[65536];
    while (fd) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        return;
      }
      if (n <= 0) {
        // End of stream; EIO on a terminal whose other side has closed.
        if (terminal && inFd == fd.get()) {
          // Writes to the master would fail from now on, so typing stops too.
          inFd = -1;
        }
        fd.reset();
        return;
      }
      if (terminal) {
        appendTerminal(dst, std::string_view(buf, static_cast<size_t>(n)), pendingCR);
      } else {
        dst.append(buf, static_cast<size_t>(n));
      }
    }
  };
  auto drainAll = [&] {
    drainInto(parentOut, result.out, false);
    drainInto(parentErr, result.err, false);
    drainInto(master, result.terminal, true);
  };
  auto writePending = [&] {
    while (inFd >= 0 && !pending.empty()) {
      // Writing resumes at pendingAt; when all is written the buffer is emptied and pendingAt
      // reset.
      ssize_t n = ::write(inFd, pending.data() + pendingAt, pending.size() - pendingAt);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        return;
      }
      // With SIGPIPE ignored, a reader that has gone shows up here as EPIPE. The rest of the input
      // is dropped.
      if (n < 0) {
        // The child stopped reading for good.
        pending.clear();
        pendingAt = 0;
        if (inFd == parentIn.get()) {
          parentIn.reset();
        }
        inFd = -1;
        return;
      }
      pendingAt += static_cast<size_t>(n);
      if (pendingAt == pending.size()) {
        pending.clear();
        pendingAt = 0;
      }
    }
  };
  auto killGroup = [&] {
    child.killAll();
    child.wait();
  };

  for (;;) {
    // Steps whose text has appeared act in order; a signal goes after the bytes before it.
    for (;;) {
      writePending();
      if (pendingSignal != 0) {
        if (!pending.empty() && inFd >= 0) {
          // Typed bytes still waiting hold the signal back: for a step typing "y\n" then SIGINT,
          // the signal goes only once both bytes are written.
          break;
        }
        child.signal(pendingSignal);
        pendingSignal = 0;
      }
      if (step == o.steps.size()) {
        break;
      }
      const Step& s = o.steps[step];
      const std::string& watched = watchTerminal ? result.terminal : result.out;
      // An empty waitFor matches at the cursor. Moving the cursor past each match keeps a later
      // step from matching text that came before.
      size_t at = s.waitFor.empty() ? cursor : watched.find(s.waitFor, cursor);
      if (at == std::string::npos || (s.until && !s.until())) {
        break;
      }
      cursor = at + s.waitFor.size();
      pending += s.type;
      pendingSignal = s.signal;
      ++step;
      stepDeadline = step < o.steps.size() ? Clock::now() + o.steps[step].timeout : never;
    }
    // Piped input ends once everything scripted has been written.
    if (parentIn && pending.empty() && step == o.steps.size()) {
      if (inFd == parentIn.get()) {
        inFd = -1;
      }
      parentIn.reset();
    }

    auto now = Clock::now();
    // When stepDeadline is set, step is below the number of steps, so indexing o.steps here is in
    // range.
    if (now >= stepDeadline) {
      result.failure = "step " + std::to_string(step + 1) + " waited " +
                       millis(o.steps[step].timeout) + " for " + shown(o.steps[step].waitFor) +
                       "; the child was killed";
      result.timedOut = true;
      killGroup();
      break;
    }
    if (now >= deadline) {
      result.failure = "the run took longer than " + millis(o.timeout) + "; the child was killed";
      result.timedOut = true;
      killGroup();
      break;
    }

    std::vector<pollfd> fds;
    auto watch = [&](int fd, short events) {
      if (fd >= 0 && events != 0) {
        fds.push_back({fd, events, 0});
      }
    };
    bool wantWrite = !pending.empty() && inFd >= 0;
    watch(parentOut.get(), POLLIN);
    watch(parentErr.get(), POLLIN);
    watch(master.get(),
          static_cast<short>(POLLIN | (wantWrite && inFd == master.get() ? POLLOUT : 0)));
    watch(parentIn.get(), wantWrite && inFd == parentIn.get() ? POLLOUT : 0);
    watch(pidfd.get(), POLLIN);
    auto wake = std::min(deadline, stepDeadline);
    int waitMs = -1;
    if (wake != never) {
      // Rounding up keeps poll from waking just before the deadline and spinning: 2.3 ms left
      // gives 3.
      waitMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
    }
    if (step < o.steps.size() && o.steps[step].until) {
      waitMs = waitMs < 0 ? 10 : std::min(waitMs, 10);
    }
    if (!pidfd) {
      // No process descriptor: look at the child now and then.
      waitMs = waitMs < 0 ? 10 : std::min(waitMs, 10);
    }
    int r = ::poll(fds.data(), fds.size(), waitMs);
    // EINTR falls through to draining and the end check, as a timeout does.
    if (r < 0 && errno != EINTR) {
      throwErrno("poll");
    }
    drainAll();
    bool childEnded = false;
    if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      // The process descriptor becomes readable once the child exits, without reaping it;
      // child.wait reaps.
      childEnded = ::poll(&p, 1, 0) == 1;
    } else {
      childEnded = child.ended();
    }
    if (childEnded) {
      child.wait();
      // Output written before the end is still buffered on the pipes and the terminal.
      drainAll();
      const std::string& watched = watchTerminal ? result.terminal : result.out;
      // Steps whose text is already in the final output count as done, but their typing and
      // signals are not carried out; the first unmatched step is reported.
      while (step < o.steps.size()) {
        const Step& s = o.steps[step];
        size_t at = s.waitFor.empty() ? cursor : watched.find(s.waitFor, cursor);
        if (at == std::string::npos) {
          result.failure = "the child ended while step " + std::to_string(step + 1) +
                           " waited for " + shown(s.waitFor);
          break;
        }
        cursor = at + s.waitFor.size();
        ++step;
      }
      break;
    }
  }

  drainAll();
  // A final "\r" that no chunk followed is kept as it came.
  if (pendingCR) {
    result.terminal += '\r';
  }
  // Whatever the child left running in its process group goes with it.
  child.killAll();
  int status = child.wait();
  if (WIFEXITED(status)) {
    // After a kill for a timeout, exitCode stays -1 and signal records SIGKILL.
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace

void Sandbox::signIn(const std::string& apiURL, const std::string& token,
                     const std::string& projectID) const {
  // The file goes under the sandbox's home, which every run gets as HOME.
  home.write(".vorlik/config",
             "{\n  \"api_url\": \"" + apiURL + "\",\n  \"token\": \"" + token +
                 "\",\n  \"project_id\": \"" + projectID + "\"\n}",
             0600);
}

std::ostream& operator<<(std::ostream& os, const RunResult& r) {
  os << "\nexit code: " << r.exitCode;
  if (r.signal != 0) {
    os << " (signal " << r.signal << ": " << ::strsignal(r.signal) << ")";
  }
  if (!r.failure.empty()) {
    os << "\nfailure: " << r.failure;
  }
  os << "\n--- stdout ---\n" << r.out << "\n--- stderr ---\n" << r.err;
  if (!r.terminal.empty()) {
    os << "\n--- terminal ---\n" << r.terminal;
  }
  return os << "\n--------------\n";
}

void Sandbox::setEnv(std::string name, std::string value) {
  env_[std::move(name)] = std::move(value);
}

void Sandbox::unsetEnv(std::string name) {
  env_[std::move(name)] = std::nullopt;
}

std::map<std::string, std::string> Sandbox::environment(const EnvChanges& changes) const {
  std::map<std::string, std::string> env;
  const char* path = std::getenv("PATH");
  // Used when the test process itself has no PATH.
  env["PATH"] = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  env["HOME"] = home.path();
  env["VORLIK_SKIP_UPDATE_CHECK"] = "1";
  // The program's fixed pauses a hundredth as long; VORLIK_TEST_WAIT_SCALE=1 runs the suites at
  // the real pace, and a test that pins a real interval unsets the variable.
  const char* scale = std::getenv("VORLIK_TEST_WAIT_SCALE");
  env["VORLIK_WAIT_SCALE"] = scale != nullptr ? scale : kTestWaitScale;
  // Sanitizer settings of the test run reach a sanitized program too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) {
      env[name] = v;
    }
  }
  // Later layers win: the built defaults, then the sandbox's changes, then this run's; nullopt
  // erases, so unsetEnv("VORLIK_WAIT_SCALE") removes the default scale.
  for (const EnvChanges* layer : {&env_, &changes}) {
    for (const auto& [k, v] : *layer) {
      if (v) {
        env[k] = *v;
      } else {
        env.erase(k);
      }
    }
  }
  return env;
}

RunResult Sandbox::run(std::vector<std::string> args, RunOptions opts) const {
  std::string binary = opts.binary.empty() ? vorlikBinary() : opts.binary;
  std::string cwd = work.path();
  if (!opts.cwd.empty()) {
    // An absolute cwd is used as it stands; a relative one is resolved inside the work folder.
    cwd = opts.cwd.front() == '/' ? opts.cwd : work.file(opts.cwd);
  }
  // argv[0] is the binary's file name: "/bin/sh" runs as "sh".
  return runChild(Launch{.binary = binary,
                         .name = std::filesystem::path(binary).filename().string(),
                         .args = std::move(args),
                         .env = environment(opts.env),
                         .cwd = cwd},
                  opts);
}

RunResult Sandbox::runPty(std::vector<std::string> args, RunOptions opts) const {
  opts.stdinTerminal = true;
  opts.stdoutTerminal = true;
  // Standard error stays a pipe unless stderrTerminal is set too.
  return run(std::move(args), std::move(opts));
}

}  // namespace vorlik::test
