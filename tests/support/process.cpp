/*
 * Starts one child program and owns it until it is reaped. Process::start turns each of the three
 * Stream choices into a child-side source descriptor and builds argv and envp before forking. The
 * child then sets up fds 0 to 2, optionally its own session, and its signals, before chdir and
 * execve. A close-on-exec pipe reports the outcome: a successful exec closes it, so the parent
 * reads end of file, while a failed chdir or exec writes which step failed and its errno. pid_,
 * reaped_ and status_ are shared by wait, ended, signal and killAll, and dispose kills and reaps
 * through them.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

// The child's environment when Launch::env is nullopt.
extern char** environ;

namespace vorlik::test {
namespace {

[[noreturn]] void throwErrno(const std::string& what, int err = errno) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

// A pipe whose both ends close on exec; the child's end is moved onto 0, 1 or 2 by dup2.
std::pair<UniqueFd, UniqueFd> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throwErrno("pipe");
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

// The loop fills sources in order 0, 1, 2, so SameAsOut on standard error can read the source
// already chosen for standard output.
Process Process::start(const Launch& l) {
  // Child-side sources of fds 0, 1, 2: -1 closed, -2 left as they are.
  constexpr int kKeep = -2;
  int sources[3] = {kKeep, kKeep, kKeep};
  UniqueFd childEnds[3];
  UniqueFd devNull;
  Process p;
  const Stream* streams[3] = {&l.in, &l.out, &l.err};
  UniqueFd* parentEnds[3] = {&p.in_, &p.out_, &p.err_};
  for (int n = 0; n < 3; ++n) {
    const Stream& s = *streams[n];
    switch (s.kind) {
      case Stream::Kind::Inherit:
        break;
      case Stream::Kind::DevNull:
        if (!devNull) {
          devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!devNull) {
            throwErrno("open /dev/null");
          }
        }
        // One /dev/null descriptor serves every stream that asks for it; it stays open past fork
        // and closes when start returns.
        sources[n] = devNull.get();
        break;
      case Stream::Kind::Closed:
        sources[n] = -1;
        break;
      case Stream::Kind::Pipe: {
        auto [r, w] = makePipe();
        // Standard input: the child reads; the others: the child writes.
        if (n == 0) {
          *parentEnds[n] = std::move(w);
          childEnds[n] = std::move(r);
        } else {
          *parentEnds[n] = std::move(r);
          childEnds[n] = std::move(w);
        }
        // The child's end stays open in childEnds until after fork, so the child's dup2 still has
        // a source; the parent closes it further down.
        sources[n] = childEnds[n].get();
        break;
      }
      case Stream::Kind::Fd:
        sources[n] = s.fd;
        break;
      case Stream::Kind::SameAsOut:
        if (n == 2) {
          // With standard output inherited, fd 1 itself becomes the source, so the child runs
          // dup2(1, 2); with a pipe whose child end is fd 7, standard error gets 7 too. On streams
          // 0 and 1 SameAsOut leaves kKeep.
          sources[n] = sources[1] == kKeep ? 1 : sources[1];
        }
        break;
    }
  }
  // Both ends are close-on-exec, so a successful execve closes the child's write end without
  // writing anything.
  auto [execRead, execWrite] = makePipe();

  // Prepared before fork: the child may only call async-signal-safe functions.
  std::vector<char*> argv{const_cast<char*>(l.name.empty() ? l.binary.c_str() : l.name.c_str())};
  for (const auto& a : l.args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  if (l.env) {
    for (const auto& [k, v] : *l.env) {
      envStrings.push_back(k + "=" + v);
    }
    for (auto& e : envStrings) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
  }
  char** childEnv = l.env ? envp.data() : environ;

  pid_t pid = ::fork();
  if (pid < 0) {
    throwErrno("fork");
  }
  if (pid == 0) {
    if (l.ownSession) {
      ::setsid();
      if (l.terminal >= 0) {
        ::ioctl(l.terminal, TIOCSCTTY, 0);
      }
    }
    for (int target = 0; target < 3; ++target) {
      if (sources[target] == kKeep) {
        continue;
      }
      if (sources[target] < 0) {
        ::close(target);
      } else if (sources[target] == target) {
        ::fcntl(target, F_SETFD, 0);
      } else {
        ::dup2(sources[target], target);
      }
    }
    // The test program's signal handling is not the child's.
    if (!l.keepSignals) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) {
        ::sigaction(sig, &dfl, nullptr);
      }
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    // report[0] is 1 when execve failed and 0 when chdir failed; report[1] holds the errno.
    int report[2] = {0, 0};
    if (!l.cwd.empty() && ::chdir(l.cwd.c_str()) != 0) {
      report[1] = errno;
    } else {
      ::execve(l.binary.c_str(), argv.data(), childEnv);
      report[0] = 1;
      report[1] = errno;
    }
    [[maybe_unused]] ssize_t n = ::write(execWrite.get(), report, sizeof report);
    ::_exit(127);
  }

  p.pid_ = pid;
  p.ownSession_ = l.ownSession;
  // The parent must close its copies of the child's ends: otherwise reads on output pipes never
  // reach end of file, and the read below would block even after a successful exec.
  for (UniqueFd& end : childEnds) {
    end.reset();
  }
  execWrite.reset();
  int report[2];
  ssize_t n;
  do {
    n = ::read(execRead.get(), report, sizeof report);
  } while (n < 0 && errno == EINTR);
  // A full report means chdir or exec failed. The child has already exited with 127 and is reaped
  // before throwing.
  if (n == sizeof report) {
    p.wait();
    throwErrno(report[0] == 1 ? "exec " + l.binary : "chdir " + l.cwd, report[1]);
  }
  return p;
}

// The source gets pid_ -1, so its destructor and dispose leave the child alone.
Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      ownSession_(o.ownSession_),
      reaped_(o.reaped_),
      status_(o.status_),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    dispose();
    pid_ = std::exchange(o.pid_, -1);
    ownSession_ = o.ownSession_;
    reaped_ = o.reaped_;
    status_ = o.status_;
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Process::~Process() {
  dispose();
}

// Used by the destructor and by move assignment; a handle that has no child does nothing.
void Process::dispose() {
  if (pid_ > 0) {
    killAll();
    wait();
  }
  pid_ = -1;
}

void Process::signal(int sig) const {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, sig);
  }
}

// kill with -pid_ targets the process group whose id is pid_, which setsid made the child the
// leader of.
void Process::killAll() const {
  if (pid_ <= 0) {
    return;
  }
  // What the child left running in its process group goes too, even once the child is reaped.
  if (ownSession_) {
    ::kill(-pid_, SIGKILL);
  }
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
  }
}

int Process::wait() {
  if (pid_ > 0 && !reaped_) {
    // waitpid is retried on EINTR; later calls return the status_ stored by the first one.
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  return status_;
}

bool Process::ended() {
  // With WNOHANG, waitpid returns 0 while the child still runs, so reaped_ stays false.
  if (pid_ > 0 && !reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) {
    reaped_ = true;
  }
  return reaped_;
}

int Process::exitCodeOf(int status) {
  // Any status that is not a normal exit gives -1, whether the child was signalled or stopped.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vorlik::test
