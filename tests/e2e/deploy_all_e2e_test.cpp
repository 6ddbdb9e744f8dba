// `vorlik deploy all` end to end: the list found above the working directory, each folder
// deployed in turn without checks, and the first failure ending the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_control_plane.h"
#include "support/run_vorlik.h"
#include "support/signed_in.h"
#include "util/json.h"

namespace vorlik::test {
namespace {

using ::testing::HasSubstr;

// A repository in the sandbox's work folder with a web app and services/api; every app the
// control plane creates gets the id app_<name>, and every upload is taken.
struct Repo : SignedIn {
  Repo() {
    sb.work.write("web/index.html", "<p>web</p>\n");
    sb.work.write("services/api/Dockerfile", "FROM scratch\nEXPOSE 9000\n");
    sb.work.write("services/api/main.go", "package main\n");
    // Asked by the tests that get as far as a folder without a link; each checks what it created.
    fake.handle(
        "POST", "/api/v1/apps",
        [](const Received& r) {
          return Reply{201, R"({"id":"app_)" + r.jsonBody()["name"].get<std::string>() + "\"}"};
        },
        Asked::Maybe);
    // Every test deploys some of these apps and checks which.
    for (const char* app : {"app_web", "app_api", "app_b", "app_repo"}) {
      fake.route("POST", std::string("/api/v1/apps/") + app + "/build", {Reply{200, "{}"}},
                 Asked::Maybe);
    }
  }
  std::string linkOf(const std::string& dir) const {
    return sb.work.read(dir + "/.vorlik/config.json");
  }
};

TEST(DeployAllE2E, ListTwoLevelsUpDeploysEachFolder) {
  Repo repo;
  repo.sb.work.write(".vorlik-apps", "web\n# the api\n\n  services/api  \n");
  RunResult r = repo.sb.run({"deploy", "all"}, {.cwd = "services/api"});
  ASSERT_EQ(r.exitCode, 0) << r;
  std::string root = repo.sb.work.path();
  EXPECT_EQ(r.out, "Deploying 2 app(s) from " + root +
                       "\n"
                       "\n[1/2] web (web)\nCreated app app_web\nBuild submitted.\n"
                       "\n[2/2] services/api (api)\nCreated app app_api\nBuild submitted.\n"
                       "\nDeployed 2 app(s) successfully. Run 'vorlik status' in each app dir to "
                       "watch build progress.\n");
  auto creates = repo.fake.requestsTo("POST", "/api/v1/apps");
  ASSERT_EQ(creates.size(), 2u);
  // No checks: the port is 8080 whatever the Dockerfile says, and the project is "default".
  EXPECT_EQ(
      creates[1].body,
      R"({"name":"api","port":8080,"project_id":"default","replicas":1,"source_type":"upload"})");
  for (const auto& req : repo.fake.requests()) {
    EXPECT_EQ(req.header("x-project-id"), "default") << req.target;
  }
  EXPECT_TRUE(repo.fake.requestsTo("GET", "/api/v1/auth/me").empty());
  EXPECT_EQ(
      repo.linkOf("services/api"),
      "{\n  \"project_id\": \"default\",\n  \"app_id\": \"app_api\",\n  \"name\": \"api\"\n}");
}

TEST(DeployAllE2E, LinkedFolderAndOwnDirectoryFromJSON) {
  Repo repo;
  repo.sb.work.write(".vorlik-apps", "# only comments\n");
  repo.sb.work.write("vorlik-apps.json", R"({"apps":["/web","."]})");
  repo.sb.work.write("web/.vorlik/config.json",
                     R"({"project_id":"old","app_id":"app_web","name":"old-name"})");
  std::string root = repo.sb.work.path();
  std::string rootName = root.substr(root.rfind('/') + 1);
  repo.fake.route("POST", "/api/v1/apps/app_" + rootName + "/build", {Reply{200, "{}"}});
  RunResult r = repo.sb.run({"deploy", "all", "-project", "proj_2"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("\n[1/2] /web (web)\nBuild submitted.\n"));
  EXPECT_THAT(r.out, HasSubstr("\n[2/2] . (" + rootName + ")\nCreated app app_"));
  EXPECT_EQ(repo.fake.requestsTo("POST", "/api/v1/apps/app_web/build").size(), 1u);
  EXPECT_EQ(repo.linkOf("web"),
            "{\n  \"project_id\": \"proj_2\",\n  \"app_id\": \"app_web\",\n  \"name\": \"web\"\n}");
}

TEST(DeployAllE2E, FailuresEndTheRun) {
  struct Case {
    const char* name;
    std::string list;
    std::string cwd;
    int exitCode;
    std::string err;
    size_t uploads;
    bool refuseWeb = false;
  } cases[] = {
      {"missing second path", "web\nb\nservices/api\n", "", 1,
       "app path \"b\" not found: stat {root}/b: no such file or directory\n", 1},
      {"refused oversized upload keeps its code", "services/api\nweb\n", "web", 6, "web: the ", 2,
       true},
      {"no list up to the root", "", "services", 1,
       "no .vorlik-apps or vorlik-apps.json found (searched up from {root}/services)\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    if (!c.list.empty()) {
      repo.sb.work.write(".vorlik-apps", c.list);
    }
    if (c.refuseWeb) {
      repo.fake.route("POST", "/api/v1/apps/app_web/build",
                      {Reply::text(413, "<html><title>413 Too Large</title></html>")});
    }
    RunResult r = repo.sb.run({"deploy", "all"}, {.cwd = c.cwd});
    ASSERT_EQ(r.exitCode, c.exitCode) << r;
    std::string err = c.err;
    if (auto at = err.find("{root}"); at != std::string::npos) {
      err.replace(at, 6, repo.sb.work.path());
    }
    EXPECT_THAT(r.err, ::testing::StartsWith(err));
    size_t uploads = 0;
    for (const auto& req : repo.fake.requests()) {
      uploads += req.path.ends_with("/build") ? 1 : 0;
    }
    EXPECT_EQ(uploads, c.uploads);
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Deployed ")));
  }
}

// A cloned repository's list cannot make deploy all pack, upload or write into a folder outside
// it: such an entry ends the run before the first request, whatever comes before it.
TEST(DeployAllE2E, EntriesLeadingOutsideTheListsFolderAreRefusedBeforeAnything) {
  struct Case {
    const char* name;
    std::string list;
    std::string entry;
    bool toHome;  // where the entry leads: the sandbox's home, else the work folder's parent
  } cases[] = {
      {"dot-dot", "web\n..\n", "..", false},
      {"dot-dot through a folder", "web\nservices/../..\n", "services/../..", false},
      {"a link to home", "web\nhomelink\n", "homelink", true},
      {"a link inside a folder", "web\nservices/out\n", "services/out", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    std::filesystem::create_directory_symlink(repo.sb.home.path(), repo.sb.work.file("homelink"));
    std::filesystem::create_directory_symlink(
        std::filesystem::relative(repo.sb.home.path(), repo.sb.work.file("services")),
        repo.sb.work.file("services/out"));
    repo.sb.work.write(".vorlik-apps", c.list);
    RunResult r = repo.sb.run({"deploy", "all"});
    ASSERT_EQ(r.exitCode, 1) << r;
    std::string root = repo.sb.work.path();
    std::string leadsTo = c.toHome ? repo.sb.home.path() : root.substr(0, root.rfind('/'));
    EXPECT_EQ(r.err, "app path \"" + c.entry + "\" leads outside " + root + " (to " + leadsTo +
                         "); nothing was deployed\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(repo.fake.requests().empty());
    EXPECT_FALSE(repo.sb.work.exists("web/.vorlik"));
    EXPECT_FALSE(repo.sb.home.exists(".vorlik/config.json"));
  }

  // A link that stays inside is followed as before.
  Repo repo;
  std::filesystem::create_directory_symlink("services/api", repo.sb.work.file("api-link"));
  repo.sb.work.write(".vorlik-apps", "api-link\n");
  repo.fake.route("POST", "/api/v1/apps/app_api-link/build", {Reply{200, "{}"}});
  RunResult r = repo.sb.run({"deploy", "all"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("[1/1] api-link (api-link)\nCreated app app_api-link\n"));
  EXPECT_TRUE(repo.sb.work.exists("services/api/.vorlik/config.json"));
}

}  // namespace
}  // namespace vorlik::test
