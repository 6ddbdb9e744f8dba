// A run reads its folder and that folder's link once: requests take the project from the run's
// context, not from the working directory as it is when each one goes out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/client.h"
#include "support/fake_env.h"
#include "util/fs.h"

namespace vorlik::test {
namespace {

// The value of header `name` of `r`; "(none)" when it is absent.
std::string headerOf(const HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) {
      return v;
    }
  }
  return "(none)";
}

class RunContext : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::filesystem::path(::testing::TempDir()) /
           ("run-context-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(home / ".vorlik");
    std::filesystem::create_directories(home / "site" / ".vorlik");
    f.vars["HOME"] = home.string();
    // Signed in, with no project of its own anywhere: every request would look for one.
    ASSERT_FALSE(writeFileAtomic((home / ".vorlik/config").string(),
                                 R"({"api_url":"http://cp.test","token":"t"})", 0600));
    f.http.reply("GET", "/api/v1/auth/me", 200, R"({"default_project_id":""})");
    f.http.reply("GET", "/api/v1/apps", 200, "[]");
    f.env.workingDirectory = [this]() -> Result<std::string> {
      ++cwdReads;
      return (home / "site").string();
    };
  }
  void TearDown() override { std::filesystem::remove_all(home); }
  void link(const std::string& json) {
    ASSERT_FALSE(writeFileAtomic((home / "site/.vorlik/config.json").string(), json, 0644));
  }

  static inline int counter = 0;
  std::filesystem::path home;
  FakeEnv f;
  int cwdReads = 0;
};

TEST_F(RunContext, TheFolderAndItsLinkAreReadOncePerRun) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(call(f.env, "GET", "/api/v1/apps").error);
  }
  // A link written while the run goes on is the next run's.
  link(R"({"project_id":"proj_late","app_id":"app_late"})");
  ASSERT_FALSE(call(f.env, "GET", "/api/v1/apps").error);

  EXPECT_EQ(cwdReads, 1);
  auto sent = f.http.sentTo("GET /api/v1/apps");
  ASSERT_EQ(sent.size(), 4u);
  for (const HttpRequest& r : sent) {
    EXPECT_EQ(headerOf(r, "X-Project-ID"), "(none)");
  }

  FakeEnv next;
  next.vars = f.vars;
  next.cwd = (home / "site").string();
  next.http.reply("GET", "/api/v1/apps", 200, "[]");
  ASSERT_FALSE(call(next.env, "GET", "/api/v1/apps").error);
  EXPECT_EQ(headerOf(next.http.requests.at(0), "X-Project-ID"), "proj_late");
}

TEST_F(RunContext, AContextSetAtTheStartIsUsedWithoutReadingTheWorkingDirectory) {
  link(R"({"project_id":"proj_site"})");
  std::filesystem::create_directories(home / "other" / ".vorlik");
  ASSERT_FALSE(writeFileAtomic((home / "other/.vorlik/config.json").string(),
                               R"({"project_id":"proj_other"})", 0644));
  // As a deploy of another folder, or a server's call, starts.
  f.env.project = projectContextIn((home / "other").string());
  ASSERT_FALSE(call(f.env, "GET", "/api/v1/apps").error);
  EXPECT_EQ(cwdReads, 0);
  ASSERT_EQ(f.http.requests.size(), 1u);
  EXPECT_EQ(headerOf(f.http.requests[0], "X-Project-ID"), "proj_other");
}

}  // namespace
}  // namespace vorlik::test
