#pragma once

// An Env for the build watch, rollout and status loops: a FakeEnv signed in and linked, whose
// FakeHttp and FakeClock can raise Ctrl+C on a chosen request or sleep.

#include "support/fake_env.h"

namespace vorlik::test {

// Signed in to http://cp.test with project proj_1, linked to app_1.
struct WatchEnv {
  explicit WatchEnv(bool colour = false) : f(colour) {
    f.env.configInForce = GlobalConfig{"http://cp.test", "tok", "proj_1"};
    f.env.resolvedProject = "proj_1";
  }
  // Everything printed on standard output so far.
  std::string out() const { return f.out.str(); }

  FakeEnv f;
  FakeHttp& http = f.http;
  FakeClock& clock = f.clock;
  Env& env = f.env;
  ProjectConfig link{"proj_1", "app_1", "web"};
};

}  // namespace vorlik::test
