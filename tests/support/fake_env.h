#pragma once

// An Env built from fakes for unit tests:
//
//   FakeEnv f;                       // no colour, stdin not a terminal
//   f.vars["HOME"] = tmp.path();
//   f.http.reply("GET", "/api/v1/apps", 200, R"({"apps":[]})");
//   runResource(f.env, args, row);
//   EXPECT_EQ(f.out.str(), "...");
//   f.http.requests[0].headers ...
//
// Its parts, each in its own header: FakeHttp, FakeClock, FakeBrowser.

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include "core/env.h"
#include "support/fake_browser.h"
#include "support/fake_clock.h"
#include "support/fake_http.h"

namespace vorlik::test {

// Terminal streams over strings, the fakes above, and an environment read from `vars`.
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

}  // namespace vorlik::test
