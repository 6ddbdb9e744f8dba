#pragma once

#include <string>

#include "support/fake_control_plane.h"
#include "support/run_vorlik.h"

namespace vorlik::test {

// A sandbox signed in through a saved configuration, to the fake or to `url`.
struct SignedIn {
  FakeControlPlane fake;
  Sandbox sb;
  explicit SignedIn(const std::string& url = "") { sb.signIn(url.empty() ? fake.url() : url); }
};

}  // namespace vorlik::test
