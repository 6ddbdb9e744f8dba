#pragma once

// An Env built from fakes for unit tests:
//
//   FakeEnv f;                       // no colour, stdin not a terminal
//   f.vars["HOME"] = tmp.path();
//   f.http.reply("GET", "/api/v1/apps", 200, R"({"apps":[]})");
//   runResource(f.env, args, row);
//   EXPECT_EQ(f.out.str(), "...");
//   f.http.requests[0].headers ...

#include <cstdint>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/env.h"

namespace vorlik::testing {

// Scripted HTTP answers keyed by method and URL path (base URL stripped);
// records every request. Unscripted requests fail as a transport error.
class FakeHttp final : public HttpClient {
 public:
  struct Scripted {
    int status;
    std::string body;
  };
  void reply(const std::string& method, const std::string& path, int status, std::string body);
  // Every request fails with a transport error.
  void failAll(std::string why) { failure_ = std::move(why); }
  Result<HttpResponse> send(const HttpRequest& request) override;

  std::vector<HttpRequest> requests;

 private:
  std::map<std::string, std::deque<Scripted>> replies_;
  std::string failure_;
};

// A clock that never sleeps: time advances by what is slept.
class FakeClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return t; }
  bool sleep(std::chrono::milliseconds d) override {
    t += d;
    slept.push_back(d);
    return true;
  }
  std::chrono::system_clock::time_point t{std::chrono::seconds(1'700'000'000)};
  std::vector<std::chrono::milliseconds> slept;
};

class FakeBrowser final : public Browser {
 public:
  bool open(const std::string& url) override {
    opened.push_back(url);
    return available;
  }
  bool available = true;
  std::vector<std::string> opened;
};

struct FakeEnv {
  explicit FakeEnv(bool colour = false, bool stdinTTY = false);

  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  Terminal term;
  FakeHttp http;
  FakeClock clock;
  FakeBrowser browser;
  std::map<std::string, std::string> vars;
  // What the Env reports as the working directory (a path no test creates unless set) and as
  // this machine's name.
  std::string cwd = "/nonexistent/vorlik-test-cwd";
  std::string host = "test-host";
  // Random bytes handed out first, in order; after them a fixed pseudo-random sequence.
  std::string randomBytes;
  // When set, every draw of random bytes fails with this text.
  std::string randomFailure;
  Env env;

  // Replaces what standard input will read.
  void input(const std::string& text) {
    in.str(text);
    in.clear();
  }

 private:
  uint64_t randomSequence_ = 0;
};

}  // namespace vorlik::testing
