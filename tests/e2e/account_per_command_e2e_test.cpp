// VORLIK_ACCOUNT: one command runs as another saved account, and no file changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_control_plane.h"
#include "support/run_vorlik.h"

namespace vorlik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The machine is signed in to "work"; "home" is saved too, on another control plane and
// without a project of its own (its default comes from the control plane).
struct PerCommandAccount : ::testing::Test {
  FakeControlPlane work, home;
  Sandbox sb;
  std::string config, accounts;

  PerCommandAccount() {
    // Both machines answer what any test may ask; each test checks whom it asked.
    for (FakeControlPlane* f : {&work, &home}) {
      f->route("GET", "/api/v1/apps", {Reply{200, R"({"apps":[]})"}}, Asked::Maybe);
    }
    work.route("GET", "/api/v1/auth/me",
               {Reply{200, R"({"id":"u_w","email":"jane@corp.example","project_id":"proj_w",)"
                           R"("default_project_id":"proj_wd"})"}},
               Asked::Maybe);
    home.route("GET", "/api/v1/auth/me",
               {Reply{200, R"({"id":"u_h","email":"jane@home.example",)"
                           R"("default_project_id":"proj_h"})"}},
               Asked::Maybe);
    config = R"({"api_url": ")" + work.url() + R"(", "token": "worktok", "project_id": "proj_w"})";
    accounts = R"({"active": "work", "accounts": [
  {"name": "work", "api_url": ")" +
               work.url() + R"(", "token": "worktok", "project_id": "proj_w"},
  {"name": "home", "api_url": ")" +
               home.url() + R"(", "token": "hometok", "email": "jane@home.example"}]})";
    sb.home.write(".vorlik/config", config, 0600);
    sb.home.write(".vorlik/accounts.json", accounts, 0600);
  }

  void expectFilesUnchanged() {
    EXPECT_EQ(sb.home.read(".vorlik/config"), config);
    EXPECT_EQ(sb.home.read(".vorlik/accounts.json"), accounts);
  }
};

TEST_F(PerCommandAccount, RequestsCarryTheChosenAccountAndItsProject) {
  struct Case {
    EnvChanges env;
    FakeControlPlane* target;
    std::string token, project;
  } cases[] = {
      {{}, &work, "worktok", "proj_w"},
      {{{"VORLIK_ACCOUNT", "home"}}, &home, "hometok", "proj_h"},
      {{{"VORLIK_ACCOUNT", "HOME"}}, &home, "hometok", "proj_h"},  // names ignore case
      {{{"VORLIK_ACCOUNT", "work"}}, &work, "worktok", "proj_w"},
      // The credential variables still win over the account, as over the file.
      {{{"VORLIK_ACCOUNT", "home"}, {"VORLIK_API_TOKEN", "envtok"}}, &home, "envtok", "proj_h"},
      // The home account has no project of its own: the control plane in force names one.
      {{{"VORLIK_ACCOUNT", "home"}, {"VORLIK_API_URL", work.url() + "/"}},
       &work,
       "hometok",
       "proj_wd"},
  };
  for (const auto& c : cases) {
    work.clearRequests();
    home.clearRequests();
    RunResult r = sb.run({"apps", "list"}, {.env = c.env});
    ASSERT_EQ(r.exitCode, 0) << r;
    FakeControlPlane* other = c.target == &work ? &home : &work;
    EXPECT_THAT(other->requests(), IsEmpty()) << r;
    auto sent = c.target->requestsTo("GET", "/api/v1/apps");
    ASSERT_EQ(sent.size(), 1u) << r;
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + c.token) << r;
    EXPECT_EQ(sent[0].header("X-Project-ID"), c.project) << r;
    expectFilesUnchanged();
  }
}

TEST_F(PerCommandAccount, WhoamiNamesTheAccountInForce) {
  RunResult r = sb.run({"whoami"}, {.env = {{"VORLIK_ACCOUNT", "home"}}});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out,
            "jane@home.example\n"
            "  user     u_h\n"
            "  project  proj_h (account default)\n"
            "  api      " +
                home.url() +
                "\n"
                "  account  home (VORLIK_ACCOUNT, for this command only)\n");

  r = sb.run({"whoami", "-json"}, {.env = {{"VORLIK_ACCOUNT", "Home"}}});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("\"account\": \"home\",\n  \"api_url\": \"" + home.url()));

  // The machine's own account is still the current one.
  r = sb.run({"whoami"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("  account  work\n"));
  expectFilesUnchanged();
}

TEST_F(PerCommandAccount, WorksWithoutAMachineConfiguration) {
  // A machine that only has saved accounts asks nothing and writes nothing.
  std::filesystem::remove(sb.home.file(".vorlik/config"));
  RunResult r = sb.run({"apps", "list"},
                       {.input = "http://typed\ntypedtok\n", .env = {{"VORLIK_ACCOUNT", "home"}}});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, Not(HasSubstr("Base API URL")));
  EXPECT_FALSE(sb.home.exists(".vorlik/config"));
  EXPECT_EQ(sb.home.read(".vorlik/accounts.json"), accounts);
  auto sent = home.requestsTo("GET", "/api/v1/apps");
  ASSERT_EQ(sent.size(), 1u) << r;
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer hometok");
}

TEST_F(PerCommandAccount, UnknownNameFailsBeforeAnyRequest) {
  for (auto args :
       {std::vector<std::string>{"apps", "list"}, {"whoami"}, {"logs", "-app", "app_1"}}) {
    RunResult r = sb.run(args, {.env = {{"VORLIK_ACCOUNT", "personal"}}});
    EXPECT_EQ(r.exitCode, 2) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_THAT(r.err, StartsWith("no saved account named \"personal\" (VORLIK_ACCOUNT) — saved: "
                                  "work, home\n\nnext: run `vorlik login`"))
        << r;
    EXPECT_THAT(work.requests(), IsEmpty());
    EXPECT_THAT(home.requests(), IsEmpty());
    expectFilesUnchanged();
  }
}

TEST_F(PerCommandAccount, CommandsThatChangeTheMachinesSignInAreRefused) {
  const std::vector<std::string> refused[] = {
      {"login"},
      {"login", "-device"},
      {"logout"},
      {"accounts", "add", "new"},
      {"accounts", "use", "home"},
      {"account", "switch", "work"},
      {"accounts", "rm", "home", "-y"},
  };
  for (const auto& args : refused) {
    RunResult r = sb.run(args, {.env = {{"VORLIK_ACCOUNT", "home"}}});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, StartsWith("VORLIK_ACCOUNT is set, and a run under it leaves the machine's "
                                  "sign-in as it is — run this command without it\n"))
        << r;
    EXPECT_THAT(work.requests(), IsEmpty());
    EXPECT_THAT(home.requests(), IsEmpty());
    expectFilesUnchanged();
  }
  // Reading the saved accounts changes nothing and still works.
  RunResult r = sb.run({"accounts"}, {.env = {{"VORLIK_ACCOUNT", "home"}}});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("* work "));
  expectFilesUnchanged();
}

}  // namespace
}  // namespace vorlik::test
