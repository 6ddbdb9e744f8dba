#pragma once

// A Docker Engine of the test program's own: its socket, data and exec folders under a fresh
// folder in /tmp (a socket path must stay short), and a bridge of its own, so it touches no
// other daemon's network and changes no iptables rule. Started by the first test that asks,
// stopped with everything it ran when the program ends.
//
//   auto& engine = PrivateDockerd::get();
//   if (!engine.skipReason.empty()) GTEST_SKIP() << engine.skipReason;
//   engine.call("GET", "/containers/json?all=1");

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "devplane/docker_engine.h"
#include "devplane/local_http.h"
#include "devplane/util.h"
#include "support/process.h"
#include "util/json.h"
#include "util/url.h"

namespace vorlik::test {

class PrivateDockerd {
 public:
  // The one daemon of this program, started on first use.
  static PrivateDockerd& get() {
    static PrivateDockerd* daemon = [] {
      auto* d = new PrivateDockerd();
      ::testing::AddGlobalTestEnvironment(new Stopper(d));
      return d;
    }();
    return *daemon;
  }

  // Why the daemon is not there (empty when it runs).
  std::string skipReason;
  // The Unix socket it answers on.
  std::string socket;
  // The bridge its containers join.
  std::string bridge;

  // One call of the Engine's API with a JSON `body`; its JSON answer (null for none or an error).
  Json call(const std::string& method, const std::string& target,
            const std::string& body = "") const {
    devplane::LocalRequest req{
        .method = method, .target = target, .body = body, .timeout = std::chrono::seconds(60)};
    if (!body.empty()) {
      req.headers.emplace_back("Content-Type", "application/json");
    }
    auto res = devplane::exchangeLocal({.socketPath = socket, .port = 0}, req);
    if (!res || res->status >= 400) {
      return nullptr;
    }
    return parseJson(res->body).value_or(Json(nullptr));
  }

  // The containers, running or not, carrying the label `label` ("key" or "key=value").
  Json containersLabelled(const std::string& label) const {
    Json filter;
    filter["label"] = Json::array({label});
    Json list = call("GET", "/containers/json?all=1&filters=" + queryEscape(filter.dump()));
    return list.is_array() ? list : Json::array();
  }

 private:
  // Stops the daemon once every test has run.
  class Stopper : public ::testing::Environment {
   public:
    explicit Stopper(PrivateDockerd* d) : d_(d) {}
    void TearDown() override { d_->stop(); }

   private:
    PrivateDockerd* d_;
  };

  PrivateDockerd() {
    if (::geteuid() != 0) {
      skipReason = "a private Docker Engine needs root";
      return;
    }
    if (::access("/usr/sbin/dockerd", X_OK) != 0 || ::access("/usr/bin/busybox", R_OK) != 0) {
      skipReason =
          "needs dockerd and busybox (scripts/bootstrap test installs docker.io and "
          "busybox-static)";
      return;
    }
    char tmpl[] = "/tmp/vdpd.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      skipReason = "no folder for the private Docker Engine";
      return;
    }
    dir_ = tmpl;
    socket = dir_ + "/d.sock";
    bridge = "vdpt" + std::to_string(::getpid() % 100000);
    std::string subnet = "10.213." + std::to_string(20 + ::getpid() % 200) + ".1/24";
    if (!shell("ip link add " + bridge + " type bridge && ip addr add " + subnet + " dev " +
               bridge + " && ip link set " + bridge + " up")) {
      skipReason = "cannot make a bridge for the private Docker Engine";
      return;
    }
    bridgeMade_ = true;
    start();
  }

  static bool shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

  void start() {
    int log = ::open((dir_ + "/dockerd.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    daemon_ = Process::start({.binary = "/usr/sbin/dockerd",
                              .args = {"--host", "unix://" + socket, "--data-root", dir_ + "/data",
                                       "--exec-root", dir_ + "/exec", "--pidfile", dir_ + "/d.pid",
                                       "--iptables=false", "--ip-masq=false", "--bridge", bridge},
                              .out = Stream::of(log),
                              .err = Stream::of(log)});
    ::close(log);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (devplane::pingDocker(socket)) {
      if (std::chrono::steady_clock::now() > deadline || daemon_.ended()) {
        skipReason = "the private Docker Engine did not start; see " + dir_ + "/dockerd.log";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    running_ = true;
  }

  void stop() {
    if (running_) {
      // Every container goes first, so no shim outlives the daemon.
      for (const Json& c : containersLabelled("vorlik.devplane.data")) {
        call("DELETE", "/containers/" + c.value("Id", "") + "?force=1");
      }
      daemon_.signal(SIGTERM);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!daemon_.ended() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      daemon_.killAll();
      daemon_.wait();
      running_ = false;
    }
    if (bridgeMade_) {
      shell("ip link del " + bridge);
    }
    if (!dir_.empty()) {
      // Whatever the daemon left mounted below its folders comes off before they go.
      shell("findmnt -rn -o TARGET | grep '^" + dir_ + "/' | sort -r | xargs -r umount -l");
      devplane::removeTree(dir_);
    }
  }

  std::string dir_;
  Process daemon_;
  bool running_ = false;
  bool bridgeMade_ = false;
};

}  // namespace vorlik::test
