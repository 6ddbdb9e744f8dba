#pragma once

// An Env for the build watch, rollout and status loops: scripted answers per method and path,
// a clock that only advances by what is slept, and Ctrl+C raised on a chosen request or sleep.

#include <signal.h>

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "support/fake_env.h"
#include "util/http.h"
#include "util/interrupt.h"

namespace vorlik::testing {

// Answers per "METHOD /path" in turn (the last repeats); a status of 0 is a transport failure.
// A request sent with stopOnInterrupt while an interrupt is pending is abandoned, as the real
// client abandons it.
class ScriptedHttp final : public HttpClient {
 public:
  struct Answer {
    int status;
    std::string body;
  };
  void script(const std::string& key, std::vector<Answer> answers) {
    answers_[key] = std::deque<Answer>(answers.begin(), answers.end());
  }
  // Ctrl+C arrives while the `n`th request (from 1) to `key` is in flight.
  void interruptOn(const std::string& key, int n) {
    interruptKey_ = key;
    interruptAt_ = n;
  }
  Result<HttpResponse> send(const HttpRequest& r) override {
    requests.push_back(r);
    std::string key = r.method + " " + pathOf(r.url);
    int n = ++counts_[key];
    if (key == interruptKey_ && n == interruptAt_) {
      ::raise(SIGINT);
    }
    if (r.stopOnInterrupt && interruptPending()) {
      return errorf("request abandoned");
    }
    auto it = answers_.find(key);
    if (it == answers_.end() || it->second.empty()) {
      return errorf("nothing scripted for " + key);
    }
    Answer a = it->second.front();
    if (it->second.size() > 1) {
      it->second.pop_front();
    }
    if (a.status == 0) {
      return errorf("connection refused");
    }
    return HttpResponse{a.status, std::string(statusText(a.status)), a.body};
  }
  // Requests sent to `key`, in order.
  std::vector<HttpRequest> sentTo(const std::string& key) const {
    std::vector<HttpRequest> out;
    for (const HttpRequest& r : requests) {
      if (r.method + " " + pathOf(r.url) == key) {
        out.push_back(r);
      }
    }
    return out;
  }
  std::vector<HttpRequest> requests;

 private:
  static std::string pathOf(const std::string& url) {
    auto scheme = url.find("://");
    auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
  }
  std::map<std::string, std::deque<Answer>> answers_;
  std::map<std::string, int> counts_;
  std::string interruptKey_;
  int interruptAt_ = 0;
};

// Time moves only by what is slept; Ctrl+C can arrive during the `n`th sleep.
class SteppedClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return t; }
  bool sleep(std::chrono::milliseconds d) override {
    slept.push_back(d);
    if (static_cast<int>(slept.size()) == interruptAtSleep) {
      ::raise(SIGINT);
    }
    if (interruptPending()) {
      return false;
    }
    t += d;
    return true;
  }
  std::chrono::system_clock::time_point t{std::chrono::seconds(1'700'000'000)};
  std::vector<std::chrono::milliseconds> slept;
  int interruptAtSleep = 0;
};

// Signed in to http://cp.test with project proj_1, linked to app_1.
struct WatchEnv {
  explicit WatchEnv(bool colour = false)
      : f(colour),
        env{Deps{.term = f.term,
                 .http = http,
                 .clock = clock,
                 .browser = f.browser,
                 .getenv = [](const std::string&) { return std::string(); }},
            RunState{.options = {},
                     .configInForce = GlobalConfig{"http://cp.test", "tok", "proj_1"},
                     .resolvedProject = "proj_1"}} {}
  std::string out() const { return f.out.str(); }

  FakeEnv f;
  ScriptedHttp http;
  SteppedClock clock;
  Env env;
  ProjectConfig link{"proj_1", "app_1", "web"};
};

}  // namespace vorlik::testing
