#include "core/system.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "util/text.h"

namespace vorlik {

std::chrono::system_clock::time_point SystemClock::now() {
  return std::chrono::system_clock::now();
}

bool SystemClock::sleep(std::chrono::milliseconds d) {
  return cancel_.sleepFor(d);
}

std::string processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

std::string lookPath(const std::string& name, const std::string& pathVar) {
  for (const std::string& dir : split(pathVar, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

bool SystemBrowser::open(const std::string& url) {
  // The opener would read it as one of its options.
  if (url.empty() || url.front() == '-') {
    return false;
  }
#ifdef __APPLE__
  std::string opener = lookPath("open", getenv_("PATH"));
#else
  if (getenv_("DISPLAY").empty() && getenv_("WAYLAND_DISPLAY").empty()) {
    return false;
  }
  std::string opener = lookPath("xdg-open", getenv_("PATH"));
#endif
  if (opener.empty()) {
    return false;
  }
  // The opener and whatever it starts never see the token or the control plane's address.
  std::vector<const char*> childEnv;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    if (!entry.starts_with("VORLIK_API_TOKEN=") && !entry.starts_with("VORLIK_API_URL=")) {
      childEnv.push_back(*e);
    }
  }
  childEnv.push_back(nullptr);
  // Double fork: the opener is adopted by init, so it never lingers as our
  // zombie and we never wait for it.
  pid_t child = ::fork();
  if (child < 0) {
    return false;
  }
  if (child == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      const char* argv[] = {opener.c_str(), url.c_str(), nullptr};
      ::execve(opener.c_str(), const_cast<char* const*>(argv),
               const_cast<char* const*>(childEnv.data()));
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vorlik
