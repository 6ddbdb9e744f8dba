#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/system.h"
#include "support/temp_dir.h"

namespace vorlik::test {
namespace {

// An opener is on PATH and a display is set, so only the address itself decides.
TEST(SystemBrowser, NeverHandsTheOpenerAnOption) {
  TempDir bin;
  bin.write("xdg-open", "#!/bin/sh\nexit 0\n", 0755);
  std::map<std::string, std::string> vars = {{"DISPLAY", ":99"}, {"PATH", bin.path()}};
  SystemBrowser browser([&](const std::string& name) { return vars[name]; });
  EXPECT_TRUE(browser.open("https://web.example"));
  EXPECT_FALSE(browser.open("--help"));
  EXPECT_FALSE(browser.open("-x https://web.example"));
  EXPECT_FALSE(browser.open(""));
}

}  // namespace
}  // namespace vorlik::test
