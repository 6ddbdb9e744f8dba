// Entry: builds the real environment, runs one command line, exits.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "core/settings.h"
#include "core/system.h"
#include "util/fd_stream.h"
#include "util/fs.h"
#include "util/http.h"
#include "util/machine.h"
#include "util/paths.h"

#ifdef VORLIK_SANITIZE_BUILD
// OpenSSL, loaded with libcurl, keeps per-thread state that a request still
// running at exit (the app-name listing for completion) never frees.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\n";
}
// Quiet about it: the summary would land in the program's own standard error.
extern "C" const char* __lsan_default_options() {
  return "print_suppressions=0";
}
#endif

int main(int argc, char** argv) {
  using namespace vorlik;
  std::ios::sync_with_stdio(false);
  bool stdoutTTY = ::isatty(STDOUT_FILENO) == 1;
  bool colour = stdoutTTY && processEnv("NO_COLOR").empty();
  // Standard output through a buffer that keeps the error of a failed write,
  // so output lost to a full disk ends as a failure rather than success.
  FdOutBuf outBuf(STDOUT_FILENO);
  std::ostream out(&outBuf);
  // Whatever waits in the buffer shows before a question is read or an error is printed.
  std::cin.tie(&out);
  std::cerr.tie(&out);
  Terminal term{std::cin,
                out,
                std::cerr,
                ::isatty(STDIN_FILENO) == 1,
                stdoutTTY,
                colour ? Colours::on() : Colours::off(),
                ::isatty(STDERR_FILENO) == 1};
  CurlHttpClient http(transportLimits(processEnv));
  SystemClock clock;
  SystemBrowser browser(processEnv);
  Env env{Deps{.term = term,
               .http = http,
               .clock = clock,
               .browser = browser,
               .getenv = processEnv,
               .workingDirectory = processWorkingDirectory,
               .hostName = systemHostName,
               .randomBytes = systemRandomBytes}};

  std::vector<std::string> words(argv + 1, argv + argc);
  int code = runMain(env, words);
  out.flush();
  // A closed pipe (`| head -1`) stays quiet; any other lost output is a failure.
  if (int e = outBuf.error(); e != 0 && e != EPIPE) {
    std::cerr << osErrorText("write", "standard output", e) << "\n";
    code = code == 0 ? 1 : code;
  }
  std::cerr.flush();
  // The streams outlive `out`: nothing may flush it once main returns.
  std::cin.tie(nullptr);
  std::cerr.tie(nullptr);
  return code;
}
