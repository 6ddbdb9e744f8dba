// The account commands, whoami and logout through the real program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_control_plane.h"
#include "support/run_vorlik.h"

namespace vorlik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the account, accounts, whoami and logout commands against a control plane that answers
// /api/v1/auth/me by bearer token. worktok gets a project-scoped user, hometok a user with a
// default project, and any other token a 401. The constructor writes a home config signed in as
// worktok and an accounts file with work active and a home account holding only its token, both
// mode 0600. Each test then switches, removes or signs out and reads what later commands see, so
// the order of runs inside a test matters.
struct AccountCommands : ::testing::Test {
  FakeControlPlane fake;
  Sandbox sb;

  AccountCommands() {
    // Answers by token, as the control plane would.
    fake.handle("GET", "/api/v1/auth/me", [](const Received& r) {
      std::string auth = r.header("Authorization");
      if (auth == "Bearer worktok") {
        return Reply{200, R"({"id":"u_w","email":"jane@corp.example","project_id":"proj_w",)"
                          R"("project_scoped":true})"};
      }
      if (auth == "Bearer hometok") {
        return Reply{200, R"({"id":"u_h","name":"Jane","email":"jane@home.example",)"
                          R"("default_project_id":"proj_h"})"};
      }
      // Any other token, or none, gets 401.
      return Reply{401, R"({"error":"unauthorized"})"};
    });
    // The config holds the token in force, while accounts.json keeps the named accounts apart from
    // it. That is why logout later leaves the accounts usable.
    sb.home.write(
        ".vorlik/config",
        R"({"api_url": ")" + fake.url() + R"(", "token": "worktok", "project_id": "proj_w"})",
        0600);
    // home has no email, so the listing shows "(unknown)" for it.
    sb.home.write(
        ".vorlik/accounts.json",
        R"({"active": "work", "accounts": [
      {"name": "work", "api_url": ")" +
            fake.url() +
            R"(", "token": "worktok", "project_id": "proj_w", "email": "jane@corp.example"},
      {"name": "home", "api_url": ")" +
            fake.url() + R"(", "token": "hometok"}]})",
        0600);
  }
};

// The listing marks the active account with '*' and pads name and email into fixed-width columns.
// Switching by "HOME" matches the name regardless of case, and the next whoami authenticates with
// hometok. The JSON listing never contains a token.
TEST_F(AccountCommands, SwitchingAccountsChangesTheTokenInForce) {
  RunResult r = sb.run({"account"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "* work           jane@corp.example              " + fake.url() +
                       "\n"
                       "  home           (unknown)                      " +
                       fake.url() + "\n");

  r = sb.run({"whoami"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // worktok's project_scoped true adds the scoped note after the project.
  EXPECT_EQ(r.out,
            "jane@corp.example\n"
            "  user     u_w\n"
            "  project  proj_w (token is scoped to this project)\n"
            "  api      " +
                fake.url() +
                "\n"
                "  account  work\n");

  r = sb.run({"accounts", "switch", "HOME"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "Now using home\n");

  fake.clearRequests();
  r = sb.run({"whoami", "-json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Keys come out sorted. project_id is filled from default_project_id, and project_scoped is
  // false because the reply lacks it.
  EXPECT_EQ(r.out, R"({
  "account": "home",
  "api_url": ")" + fake.url() +
                       R"(",
  "email": "jane@home.example",
  "name": "Jane",
  "project_id": "proj_h",
  "project_scoped": false,
  "user_id": "u_h"
}
)");
  auto me = fake.requestsTo("GET", "/api/v1/auth/me");
  ASSERT_FALSE(me.empty());
  // The last me request shows which token the switch put in force.
  EXPECT_EQ(me.back().header("Authorization"), "Bearer hometok");

  r = sb.run({"accounts", "ls", "-json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("\"active\": \"home\""));
  EXPECT_THAT(r.out, Not(HasSubstr("token")));
}

// rm without -y refuses on stderr, yet exits 0 and leaves the file. Removing the active account
// forgets it but keeps the sign-in, so whoami still works without an account line. Logout clears
// the sign-in; a second logout finds nothing. Not signed in is exit 2, but with -json the error is
// output with exit 0. accounts use restores the sign-in from the saved home account.
TEST_F(AccountCommands, RemovalNeedsConfirmationAndLogoutKeepsTheAccounts) {
  RunResult r = sb.run({"accounts", "rm", "work"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.err, "Refusing to delete without confirmation; pass -y to proceed.\n");
  EXPECT_THAT(sb.home.read(".vorlik/accounts.json"), HasSubstr("\"work\""));

  r = sb.run({"accounts", "rm", "work", "-y"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out,
            "That was the active account — `vorlik accounts use NAME` to pick another.\n"
            "Forgot work\n");
  r = sb.run({"whoami"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, Not(HasSubstr("account")));

  r = sb.run({"logout"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out,
            "Signed out on this machine. Revoke the token itself in the console → Settings → "
            "API tokens.\n");
  r = sb.run({"logout"});
  EXPECT_EQ(r.out, "Not logged in.\n");

  r = sb.run({"whoami"});
  EXPECT_EQ(r.exitCode, 2) << r;
  EXPECT_THAT(r.err, StartsWith("not signed in\n\nnext: run `vorlik login`"));
  r = sb.run({"whoami", "-json"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "{\n  \"error\": \"not signed in\"\n}\n");

  r = sb.run({"accounts", "use", "home"});
  ASSERT_EQ(r.exitCode, 0) << r;
  r = sb.run({"whoami"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("  account  home\n"));
}

// unusedPort gives a port nothing listens on, so the connection fails. That failure is exit 3,
// distinct from the 2 for not signed in.
TEST(Whoami, UnreachableControlPlaneIsExitStatusThree) {
  Sandbox sb;
  std::string nowhere = "http://127.0.0.1:" + std::to_string(FakeControlPlane::unusedPort());
  sb.signIn(nowhere, "t", "p");
  RunResult r = sb.run({"whoami"});
  EXPECT_EQ(r.exitCode, 3) << r;
  EXPECT_THAT(r.err, StartsWith("control plane unreachable"));
}

}  // namespace
}  // namespace vorlik::test
