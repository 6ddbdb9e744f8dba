// vorlik-devplane: a control plane on this machine's loopback interface, for trying vorlik,
// for demos and for end-to-end tests.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

#include "devplane/options.h"
#include "devplane/server.h"
#include "util/flags.h"

using namespace vorlik;
using namespace vorlik::devplane;

namespace {

// The options the command line asks for; an exit status when it asks to stop (help, or a
// mistake already reported).
std::optional<int> parseOptions(int argc, char** argv, Options& opts) {
  const char* homeVar = std::getenv("HOME");
  std::string home = homeVar != nullptr ? homeVar : "";
  FlagSet flags("vorlik-devplane");
  std::string& addr = flags.stringFlag("addr", "127.0.0.1:8080",
                                       "loopback address to listen on (port 0 picks a free one)");
  std::string& data =
      flags.stringFlag("data", home.empty() ? ".vorlik-devplane" : home + "/.vorlik-devplane",
                       "folder that keeps the state");
  std::string& maxUpload =
      flags.stringFlag("max-upload", "104857600", "largest accepted upload in bytes (K, M, G)");
  std::string& pace =
      flags.stringFlag("build-pace", "400ms", "pause between two lines of a build log");
  std::string& rollout =
      flags.stringFlag("rollout", "2s", "time a new deployment takes to become ready");
  std::string& requestTimeout =
      flags.stringFlag("request-timeout", "10s", "time a client has to send a request's head");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = flags.parse(args);
  if (!parsed) {
    std::cerr << parsed.error().text();
    return 2;
  }
  if (*parsed == vorlik::FlagsParsed::HelpAsked) {
    std::cerr << flags.usage();
    return 0;
  }
  if (!flags.rest().empty()) {
    std::cerr << "vorlik-devplane: unexpected argument " << flags.rest()[0] << "\n";
    return 2;
  }
  opts.dataDir = data;
  if (auto e = parseListenAddress(addr, opts)) {
    std::cerr << "vorlik-devplane: " << e->text() << "\n";
    return 2;
  }
  auto size = parseByteSize(maxUpload);
  auto paceMs = parseMillis(pace);
  auto rolloutMs = parseMillis(rollout);
  auto requestMs = parseMillis(requestTimeout);
  if (!size || !paceMs || !rolloutMs || !requestMs || requestMs->count() == 0) {
    std::cerr << "vorlik-devplane: bad value for "
              << (!size        ? "-max-upload"
                  : !paceMs    ? "-build-pace"
                  : !rolloutMs ? "-rollout"
                               : "-request-timeout")
              << "\n";
    return 2;
  }
  opts.requestTimeout = *requestMs;
  opts.maxUpload = *size;
  opts.buildPace = *paceMs;
  opts.rolloutDelay = *rolloutMs;
  return std::nullopt;
}

// Serves until SIGINT or SIGTERM; the exit status.
int serveUntilStopped(const Options& opts) {
  // Signals are taken by one thread that stops the server, so every thread ends cleanly.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Devplane plane(opts);
  if (auto e = plane.start()) {
    std::cerr << "vorlik-devplane: " << e->text() << "\n";
    return 1;
  }
  std::printf(
      "VORLIK_API_URL=%s\nVORLIK_CONSOLE_URL=%s\nVORLIK_API_TOKEN=%s\nVORLIK_DEVPLANE_LOGIN=%s\n",
      plane.base().c_str(), plane.base().c_str(), plane.token().c_str(), plane.loginURL().c_str());
  std::fflush(stdout);
  plane.openLog();

  std::atomic<bool> finished = false;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // A stop that lands before the server has started listening is lost, so repeat it.
    while (!finished) {
      plane.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  bool served = plane.serve();
  finished = true;
  plane.stop();
  // The waiter still sits in sigwait when serving ended for another reason; wake it. SIGTERM is
  // blocked in every thread, so it ends that sigwait and terminates nothing.
  pthread_kill(waiter.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  waiter.join();
  return served ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (auto rc = parseOptions(argc, argv, opts)) {
    return *rc;
  }
  return serveUntilStopped(opts);
}
