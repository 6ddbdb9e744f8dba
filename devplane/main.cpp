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

// The engine flags' values and DOCKER_HOST into `opts`; false after reporting a bad value.
bool engineOptions(const std::string& engine, const std::string& memory, const std::string& cpus,
                   Options& opts) {
  const char* host = std::getenv("DOCKER_HOST");
  auto socket = dockerSocketOf(host != nullptr ? host : "");
  auto bytes = parseByteSize(memory);
  auto count = parseCpus(cpus);
  if (engine != "auto" && engine != "docker" && engine != "played") {
    std::cerr << "vorlik-devplane: -engine takes auto, docker or played\n";
    return false;
  }
  if (!bytes || *bytes < 6ull * 1024 * 1024 || !count) {
    std::cerr << "vorlik-devplane: bad value for " << (!count ? "-cpus" : "-memory")
              << (!count ? "" : " (at least 6M)") << "\n";
    return false;
  }
  if (!socket && engine == "docker") {
    std::cerr << "vorlik-devplane: DOCKER_HOST must be a unix:// socket path\n";
    return false;
  }
  opts.engine = engine;
  // Another kind of DOCKER_HOST leaves no socket to try: auto plays.
  if (!socket || !socket->empty()) {
    opts.dockerSocket = socket.value_or("");
  }
  opts.memoryLimit = *bytes;
  opts.cpus = *count;
  return true;
}

// The size and time flags' values into `opts`; false after reporting a bad value.
bool limitOptions(const std::string& maxUpload, const std::string& pace, const std::string& rollout,
                  const std::string& requestTimeout, Options& opts) {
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
    return false;
  }
  opts.requestTimeout = *requestMs;
  opts.maxUpload = *size;
  opts.buildPace = *paceMs;
  opts.rolloutDelay = *rolloutMs;
  return true;
}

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
  std::string& engine = flags.stringFlag(
      "engine", "auto", "what runs the apps: auto (docker when it answers), docker or played");
  std::string& memory = flags.stringFlag("memory", "512M", "memory limit of each container");
  std::string& cpus = flags.stringFlag("cpus", "1", "CPU limit of each container");
  bool& keepRunning =
      flags.boolFlag("keep-running", false, "leave the app containers running on exit");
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
  opts.keepRunning = keepRunning;
  if (auto e = parseListenAddress(addr, opts)) {
    std::cerr << "vorlik-devplane: " << e->text() << "\n";
    return 2;
  }
  if (!limitOptions(maxUpload, pace, rollout, requestTimeout, opts) ||
      !engineOptions(engine, memory, cpus, opts)) {
    return 2;
  }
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
      "VORLIK_API_URL=%s\nVORLIK_CONSOLE_URL=%s\nVORLIK_API_TOKEN=%s\nVORLIK_DEVPLANE_LOGIN=%s\n"
      "VORLIK_DEVPLANE_ENGINE=%s\n",
      plane.base().c_str(), plane.base().c_str(), plane.token().c_str(), plane.loginURL().c_str(),
      plane.engineName().c_str());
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
