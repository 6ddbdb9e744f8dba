// The update check of the real program, with the fake control plane standing in for the
// package registry (VORLIK_REGISTRY_URL) as well as for the control plane.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/fake_control_plane.h"
#include "support/run_vorlik.h"

namespace vorlik::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kBuildVersion = VORLIK_BUILD_VERSION;
constexpr const char* kRegistryPath = "/vorlik-cli/latest";
constexpr const char* kInstallURL = "http://get.test/install.sh";

std::string refusal(std::string_view latest, std::string_view upgrade) {
  return "vorlik " + std::string(kBuildVersion) + " is out of date — " + std::string(latest) +
         " is available.\n\n  " + std::string(upgrade) +
         "\n\n"
         "An old CLI talks to a control plane that has moved on, and the errors it\n"
         "reports are rarely the real problem. Update first, then run this again.\n"
         "\n(VORLIK_SKIP_UPDATE_CHECK=1 runs anyway.)\n";
}

std::string registryAnswer(std::string_view version) {
  return R"({"name":"vorlik-cli","version":")" + std::string(version) + R"("})";
}

// One machine: a sandbox whose runs ask `fake` both as the registry and as the control plane.
struct Machine {
  Sandbox sb;

  explicit Machine(const FakeControlPlane& fake, bool signedIn = true) {
    sb.unsetEnv("VORLIK_SKIP_UPDATE_CHECK");
    sb.setEnv("VORLIK_REGISTRY_URL", fake.url() + kRegistryPath);
    sb.setEnv("VORLIK_INSTALL_URL", kInstallURL);
    // The program under test stands where the install script would have put it.
    sb.setEnv("VORLIK_INSTALL_DIR",
              std::filesystem::canonical(vorlikBinary()).parent_path().string());
    if (signedIn) {
      sb.signIn(fake.url(), "tok", "p1");
    }
  }

  void writeCache(std::string_view latest, int64_t age) {
    sb.home.write(".vorlik/update-check.json",
                  R"({"latest":")" + std::string(latest) + R"(","checked_at":)" +
                      std::to_string(static_cast<int64_t>(std::time(nullptr)) - age) + "}");
  }
};

class UpdateCheckE2E : public ::testing::Test {
 protected:
  FakeControlPlane fake;

  void SetUp() override {
    // Asked by every run the check lets through, and by no run it refuses.
    fake.route("GET", "/api/v1/regions",
               {Reply{200, R"({"regions":[{"id":"r1","name":"Frankfurt","slug":"fra"}]})"}},
               Asked::Maybe);
  }

  size_t registryAsked() const { return fake.requestsTo("GET", kRegistryPath).size(); }

  // The command ran: its request reached the control plane and it printed its table.
  void expectRan(const RunResult& r, const std::string& what) {
    EXPECT_EQ(r.exitCode, 0) << what << "\n" << r;
    EXPECT_THAT(r.out, HasSubstr("Frankfurt")) << what;
    EXPECT_EQ(r.err, "") << what;
  }
};

// A release build: the only kind that checks.
class ReleaseBuildCheck : public UpdateCheckE2E {
 protected:
  void SetUp() override {
    if (developmentBuild()) {
      GTEST_SKIP() << "a development build never checks";
    }
    UpdateCheckE2E::SetUp();
  }
};

TEST_F(ReleaseBuildCheck, OutdatedBuildRefusesWithStatusSix) {
  fake.route("GET", kRegistryPath, {Reply{200, registryAnswer("999.0.0")}});
  // A fresh machine: the check runs before anything else and makes ~/.vorlik itself.
  Machine m(fake, /*signedIn=*/false);
  RunResult r = m.sb.run({"regions", "list"});
  EXPECT_EQ(r.exitCode, 6) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, refusal("999.0.0", std::string("curl -fsSL ") + kInstallURL + " | sh"));
  EXPECT_THAT(r.err, Not(HasSubstr("next:")));
  EXPECT_TRUE(fake.requestsTo("GET", "/api/v1/regions").empty());
  auto sent = fake.requestsTo("GET", kRegistryPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].hasHeader("Authorization"));

  std::string cache = m.sb.home.read(".vorlik/update-check.json");
  EXPECT_THAT(cache, ::testing::MatchesRegex(R"(\{"latest":"999\.0\.0","checked_at":[0-9]+\})"));
  EXPECT_EQ(m.sb.home.mode(".vorlik/update-check.json"), 0644u);
  EXPECT_EQ(m.sb.home.mode(".vorlik"), 0700u);

  // -json changes nothing; the answer now comes from the cache.
  r = m.sb.run({"-json", "regions", "list"});
  EXPECT_EQ(r.exitCode, 6) << r;
  EXPECT_EQ(r.err, refusal("999.0.0", std::string("curl -fsSL ") + kInstallURL + " | sh"));
  EXPECT_EQ(registryAsked(), 1u);
}

TEST_F(ReleaseBuildCheck, CurrentOrUnreadableAnswersLetTheCommandRun) {
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"same version", Reply{200, registryAnswer(kBuildVersion)}},
      {"same version with a v", Reply{200, registryAnswer("v" + std::string(kBuildVersion))}},
      {"older", Reply{200, registryAnswer("0.0.1")}},
      {"four parts", Reply{200, registryAnswer("999.0.0.1")}},
      {"a word", Reply{200, registryAnswer("latest")}},
      {"empty", Reply{200, registryAnswer("")}},
      {"a number", Reply{200, R"({"version":999})"}},
      {"no version", Reply{200, R"({"name":"vorlik-cli"})"}},
      {"bad JSON", Reply{200, R"({"version":"999.0.0")"}},
      {"HTML", Reply::text(200, "<html>999.0.0</html>")},
      {"500", Reply{500, registryAnswer("999.0.0")}},
      {"404", Reply{404, R"({"error":"not found"})"}},
      {"hangs up", Reply::noAnswer()},
      {"cut short", Reply::truncated(200, registryAnswer("999.0.0"), 10)},
  };
  for (const auto& c : cases) {
    fake.clearRequests();
    fake.route("GET", kRegistryPath, {c.reply});
    Machine m(fake);
    expectRan(m.sb.run({"regions", "list"}), c.name);
    EXPECT_EQ(registryAsked(), 1u) << c.name;
  }
}

TEST_F(ReleaseBuildCheck, UnreachableRegistryLetsTheCommandRun) {
  Machine m(fake);
  m.sb.setEnv("VORLIK_REGISTRY_URL",
              "http://127.0.0.1:" + std::to_string(FakeControlPlane::unusedPort()) + kRegistryPath);
  expectRan(m.sb.run({"regions", "list"}), "refused");
  EXPECT_FALSE(m.sb.home.exists(".vorlik/update-check.json"));
}

TEST_F(ReleaseBuildCheck, SlowRegistryIsGivenUpOn) {
  // The answer would block the command, but it comes after the registry's time limit (cut to
  // a fifth of a second here; the real one is pinned by the unit tests).
  fake.route("GET", kRegistryPath, {Reply::delayed(6s, Reply{200, registryAnswer("999.0.0")})});
  Machine m(fake);
  RunResult r =
      m.sb.run({"regions", "list"}, {.env = {{"VORLIK_UPDATE_CHECK_MS", "200"}}, .timeout = 30s});
  EXPECT_FALSE(r.timedOut);
  expectRan(r, "slow");
  EXPECT_EQ(registryAsked(), 1u);
  EXPECT_FALSE(m.sb.home.exists(".vorlik/update-check.json"));
}

TEST_F(ReleaseBuildCheck, CacheAnswersForAMinute) {
  // The registry would let the command run; only the cache says otherwise.
  fake.route("GET", kRegistryPath, {Reply{200, registryAnswer(kBuildVersion)}});
  const std::string upgrade = std::string("curl -fsSL ") + kInstallURL + " | sh";

  Machine fresh(fake);
  fresh.writeCache("999.0.0", 30);
  RunResult r = fresh.sb.run({"regions", "list"});
  EXPECT_EQ(r.exitCode, 6) << r;
  EXPECT_EQ(r.err, refusal("999.0.0", upgrade));
  EXPECT_EQ(registryAsked(), 0u);

  Machine stale(fake);
  stale.writeCache("999.0.0", 61);
  expectRan(stale.sb.run({"regions", "list"}), "stale cache");
  EXPECT_EQ(registryAsked(), 1u);
  EXPECT_THAT(stale.sb.home.read(".vorlik/update-check.json"),
              HasSubstr(R"({"latest":")" + std::string(kBuildVersion) + R"(","checked_at":)"));

  // The answer just cached serves the next run.
  expectRan(stale.sb.run({"regions", "list"}), "cached");
  EXPECT_EQ(registryAsked(), 1u);
}

TEST_F(UpdateCheckE2E, SkippedWordsAndVariableNeverAsk) {
  // Scripted so that a question would be answered "out of date"; none may come.
  fake.route("GET", kRegistryPath, {Reply{200, registryAnswer("999.0.0")}}, Asked::Maybe);
  Machine m(fake);
  const std::vector<std::vector<std::string>> exempt = {
      {"version"}, {"-v"}, {"--version"}, {"help"}, {"-h"}, {"--help"}, {"completion", "zsh"}};
  for (const auto& args : exempt) {
    RunResult r = m.sb.run(args);
    EXPECT_EQ(r.exitCode, 0) << args[0] << "\n" << r;
    EXPECT_EQ(r.err, "") << args[0];
  }
  EXPECT_EQ(registryAsked(), 0u);

  for (const char* value : {"1", "yes"}) {
    RunResult r = m.sb.run({"regions", "list"}, {.env = {{"VORLIK_SKIP_UPDATE_CHECK", value}}});
    expectRan(r, value);
  }
  EXPECT_EQ(registryAsked(), 0u);
  EXPECT_FALSE(m.sb.home.exists(".vorlik/update-check.json"));
}

TEST_F(ReleaseBuildCheck, InstallUnderNodeModulesIsToldToUseNpm) {
  fake.route("GET", kRegistryPath, {Reply{200, registryAnswer("999.0.0")}});
  Machine m(fake);
  // As npm lays it out: the program inside the package, reached through a link elsewhere.
  TempDir prefix;
  fs::create_directories(prefix.file("lib/node_modules/vorlik-cli/bin"));
  fs::create_directories(prefix.file("bin"));
  fs::copy_file(vorlik::test::vorlikBinary(),
                prefix.file("lib/node_modules/vorlik-cli/bin/vorlik"));
  fs::create_symlink(prefix.file("lib/node_modules/vorlik-cli/bin/vorlik"),
                     prefix.file("bin/vorlik"));

  RunResult r = m.sb.run({"regions", "list"}, {.binary = prefix.file("bin/vorlik")});
  EXPECT_EQ(r.exitCode, 6) << r;
  EXPECT_EQ(r.err, refusal("999.0.0", "npm install -g vorlik-cli@latest"));

  // The same build anywhere else gets the install script.
  r = m.sb.run({"regions", "list"});
  EXPECT_EQ(r.exitCode, 6) << r;
  EXPECT_EQ(r.err, refusal("999.0.0", std::string("curl -fsSL ") + kInstallURL + " | sh"));
}

TEST_F(UpdateCheckE2E, DevelopmentBuildNeverAsks) {
  if (!developmentBuild()) {
    GTEST_SKIP() << "only a development build skips the check";
  }
  // Scripted so that a question would be answered "out of date"; none may come.
  fake.route("GET", kRegistryPath, {Reply{200, registryAnswer("999.0.0")}}, Asked::Maybe);
  Machine m(fake);
  expectRan(m.sb.run({"regions", "list"}), "dev");
  EXPECT_EQ(registryAsked(), 0u);
}

}  // namespace
}  // namespace vorlik::test
