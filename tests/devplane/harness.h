#pragma once

// Runs the real vorlik-devplane as a child process and talks to it over loopback.
//
//   TempDir tmp;
//   DevplaneProcess plane(tmp.file("data"));           // started, export lines read
//   auto res = plane.client().Get("/api/v1/apps");     // bearer token already set
//   plane.kill9();                                      // or let the destructor stop it
//
// Archives for uploads: makeTar({file("Dockerfile", "FROM x\n")}).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "support/process.h"
#include "support/tar_writer.h"
#include "util/json.h"

namespace vorlik::test {

// A tar archive of `items` (see support/tar_writer.h); every entry must be written.
inline std::string makeTar(const std::vector<TarItem>& items) {
  std::vector<std::string> refused;
  std::string out = writeTar(items, &refused);
  EXPECT_EQ(refused, std::vector<std::string>{});
  return out;
}

// Polls `check` until it holds or `limit` passes; returns whether it held.
inline bool eventually(const std::function<bool()>& check,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return check();
}

// A parsed JSON answer body (null when it does not parse).
inline Json bodyOf(const httplib::Result& res) {
  if (!res) {
    return nullptr;
  }
  auto v = parseJson(res->body);
  return v ? *v : Json(nullptr);
}

// What a run of the devplane that ended by itself gave.
struct ExitResult {
  int code = -1;
  std::string output;
};

// Runs the devplane with `args` and waits for it to end (for start-up refusals).
inline ExitResult runDevplaneToExit(const std::vector<std::string>& args) {
  Process p = Process::start({.binary = devplaneBinary(),
                              .args = args,
                              .in = Stream::inherit(),
                              .err = Stream::sameAsOut()});
  ExitResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[4096];
  for (;;) {
    pollfd pfd{p.out().get(), POLLIN, 0};
    if (poll(&pfd, 1, 100) > 0) {
      ssize_t n = read(p.out().get(), buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      r.output.append(buf, static_cast<size_t>(n));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      p.signal(SIGKILL);  // it should have refused at once; a running server fails the test
      r.output += "\n(still running: killed)";
      break;
    }
  }
  r.code = Process::exitCodeOf(p.wait());
  return r;
}

// A running devplane whose export lines have been read.
class DevplaneProcess {
 public:
  explicit DevplaneProcess(std::string dataDir, std::vector<std::string> extra = {})
      : dataDir_(std::move(dataDir)) {
    std::vector<std::string> args = {"-addr",       "127.0.0.1:0", "-data",    dataDir_,
                                     "-build-pace", "5ms",         "-rollout", "150ms"};
    // The played engine unless a test asks for another: a Docker Engine on the machine running
    // the tests changes nothing.
    if (std::find(extra.begin(), extra.end(), "-engine") == extra.end()) {
      args.insert(args.end(), {"-engine", "played"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = Process::start({.binary = devplaneBinary(),
                               .args = args,
                               .in = Stream::inherit(),
                               .err = Stream::devNull(),
                               .ownSession = false});
    fd_ = process_.out().get();
    readExports();
    reader_ = std::thread([this] { drain(); });
  }

  ~DevplaneProcess() { stop(SIGTERM); }
  DevplaneProcess(const DevplaneProcess&) = delete;
  DevplaneProcess& operator=(const DevplaneProcess&) = delete;

  // Ends the process the hard way, as a crash would.
  void kill9() { stop(SIGKILL); }

  // Stops the process with `sig` and returns its exit code (-1 after a signal).
  int stop(int sig) {
    if (running_) {
      process_.signal(sig);
      exitCode_ = Process::exitCodeOf(process_.wait());
      running_ = false;
    }
    if (reader_.joinable()) {
      reader_.join();
    }
    process_.out().reset();
    fd_ = -1;
    return exitCode_;
  }

  // A client of the API with the dev token as bearer.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_bearer_token_auth(token);
    c.set_read_timeout(std::chrono::seconds(30));
    return c;
  }
  // A client without credentials (browser pages, ingress, refusals).
  httplib::Client anonymous() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::seconds(30));
    return c;
  }

  // A browser's client of app `slug` on the app's own origin, "<slug>.localhost:<port>"
  // (connecting to loopback, as a browser and libcurl resolve every name under "localhost").
  httplib::Client app(const std::string& slug) const {
    httplib::Client c("127.0.0.1", port);
    c.set_default_headers({{"Host", slug + ".localhost:" + std::to_string(port)}});
    c.set_read_timeout(std::chrono::seconds(30));
    return c;
  }
  // The address app `slug` is served at.
  std::string appUrl(const std::string& slug) const {
    return "http://" + slug + ".localhost:" + std::to_string(port) + "/";
  }

  // Everything printed after the export lines so far.
  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  const std::string& dataDir() const { return dataDir_; }
  // The process id while it runs.
  pid_t pid() const { return running_ ? process_.pid() : -1; }

  // The export lines as printed, in order.
  std::vector<std::string> exportLines;
  std::string url;
  std::string consoleUrl;
  std::string token;
  std::string loginUrl;
  std::string engine;
  int port = 0;

  // The headers of the owner's browser posting the devplane's own form: the session cookie
  // from opening the printed login address (opened once, on first use) and the page's origin.
  httplib::Headers ownerBrowser() {
    if (session_.empty()) {
      auto res = anonymous().Get(loginUrl.substr(url.size()));
      std::string cookie = res ? res->get_header_value("Set-Cookie") : "";
      EXPECT_TRUE(res && res->status == 200) << cookie;
      session_ = cookie.substr(0, cookie.find(';'));
    }
    return {{"Cookie", session_}, {"Origin", url}};
  }

 private:
  void readExports() {
    std::string buf;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (exportLines.size() < 5 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        continue;
      }
      char c = 0;
      if (read(fd_, &c, 1) != 1) {
        break;
      }
      if (c != '\n') {
        buf += c;
        continue;
      }
      exportLines.push_back(buf);
      buf.clear();
    }
    if (exportLines.size() < 5) {
      ADD_FAILURE() << "the devplane did not print its export lines";
      return;
    }
    auto value = [](const std::string& line, const std::string& name) {
      return line.starts_with(name + "=") ? line.substr(name.size() + 1) : std::string();
    };
    url = value(exportLines[0], "VORLIK_API_URL");
    consoleUrl = value(exportLines[1], "VORLIK_CONSOLE_URL");
    token = value(exportLines[2], "VORLIK_API_TOKEN");
    loginUrl = value(exportLines[3], "VORLIK_DEVPLANE_LOGIN");
    engine = value(exportLines[4], "VORLIK_DEVPLANE_ENGINE");
    size_t colon = url.rfind(':');
    port = colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
  }

  void drain() {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) {
        return;
      }
      std::lock_guard lock(mu_);
      log_.append(buf, static_cast<size_t>(n));
    }
  }

  std::string dataDir_;
  std::string session_;
  Process process_;
  bool running_ = true;
  // Standard output of the devplane, owned by process_.
  int fd_ = -1;
  int exitCode_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string log_;
};

// A child process whose standard output and error the test reads while it runs; killed when
// dropped.
class Child {
 public:
  Child(const std::string& binary, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env, const std::string& cwd)
      : process_(Process::start({.binary = binary,
                                 .args = args,
                                 .env = env,
                                 .cwd = cwd,
                                 .err = Stream::sameAsOut(),
                                 .ownSession = false})) {}

  // Reads until the output holds `needle` (true) or `limit` passes or the output ends (false).
  bool readUntil(const std::string& needle,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !readSome(100)) {
        return out.find(needle) != std::string::npos;
      }
    }
    return true;
  }

  // Reads everything until the child ends, then returns its exit code (-1 after a signal).
  int wait() {
    while (readSome(-1)) {
    }
    return Process::exitCodeOf(process_.wait());
  }

  std::string out;

 private:
  // False once the output has ended.
  bool readSome(int timeoutMs) {
    int fd = process_.out().get();
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, timeoutMs);
    if (ready == 0) {
      return true;
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
    return true;
  }

  Process process_;
};

// Uploads `tar` as the build context of app `appId` the way the CLI does.
inline httplib::Result uploadContext(httplib::Client& c, const std::string& appId,
                                     const std::string& tar) {
  httplib::MultipartFormDataItems items = {
      {"file", tar, "context.tar", "application/octet-stream"}};
  return c.Post(("/api/v1/apps/" + appId + "/build").c_str(), items);
}

// Creates an app and returns its record.
inline Json createApp(httplib::Client& c, const std::string& name, int port) {
  Json body = {{"name", name}, {"port", port}, {"replicas", 1}, {"source_type", "upload"}};
  auto res = c.Post("/api/v1/apps", body.dump(), "application/json");
  EXPECT_TRUE(res && res->status == 201) << (res ? res->body : "no answer");
  return bodyOf(res);
}

// Waits until the app's latest build has ended and returns the build-log answer.
inline Json finishedBuild(httplib::Client& c, const std::string& appId) {
  Json last;
  bool done = eventually([&] {
    last = bodyOf(c.Get(("/api/v1/apps/" + appId + "/build-log").c_str()));
    return last.is_object() &&
           (last.value("status", "") == "success" || last.value("status", "") == "failed");
  });
  EXPECT_TRUE(done) << "build still running: " << last.dump();
  return last;
}

// Waits until the app reports a ready replica and returns the status answer.
inline Json runningStatus(httplib::Client& c, const std::string& appId) {
  Json last;
  bool done = eventually([&] {
    last = bodyOf(c.Get(("/api/v1/apps/" + appId + "/status").c_str()));
    return last.is_object() && last.value("status", "") == "running";
  });
  EXPECT_TRUE(done) << "app not running: " << last.dump();
  return last;
}

}  // namespace vorlik::test
