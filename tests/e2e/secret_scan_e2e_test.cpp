// One pass over every command family with a known token: the token shows up in no output, in no
// file but the two that store it, and in no child's arguments or environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_control_plane.h"
#include "support/run_vorlik.h"

namespace vorlik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kToken = "vtok-5ecret-8d41c9e07b2a";

// An opener on PATH that appends its arguments and environment to $OPENER_DUMP.
constexpr const char* kDumpingOpener = R"SH(#!/bin/sh
{ echo "argv: $0 $*"; env; echo "--"; } >> "$OPENER_DUMP"
)SH";

std::string readWhole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every regular file under `root` that holds `needle`, as paths relative to `root`.
std::vector<std::string> filesHolding(const std::string& root, const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && readWhole(e.path()).find(needle) != std::string::npos) {
      found.push_back(std::filesystem::relative(e.path(), root).string());
    }
  }
  return found;
}

void routeControlPlane(FakeControlPlane& fake) {
  const std::string app = R"({"id":"app_1","name":"web","slug":"web","status":"running"})";
  fake.route("GET", "/api/v1/auth/me",
             {Reply{200, R"({"id":"usr_1","email":"dev@example.com","project_id":"proj_1"})"}});
  fake.route("GET", "/api/v1/apps", {Reply{200, "{\"apps\":[" + app + "]}"}});
  fake.route("GET", "/api/v1/apps/app_1", {Reply{200, app}});
  fake.route("PATCH", "/api/v1/apps/app_1", {Reply{200, app}});
  fake.route("POST", "/api/v1/apps/app_1/deploy", {Reply{200, "{}"}});
  fake.route("POST", "/api/v1/apps/app_1/build", {Reply{200, R"({"id":"bld_1"})"}});
  fake.route("GET", "/api/v1/apps/app_1/build-log",
             {Reply{200, R"({"status":"failed","log":"Step 1/1 : RUN false\nerror: boom\n"})"}});
  // status ends at this answer, before it asks for the deployments and events.
  fake.route("GET", "/api/v1/apps/app_1/status", {Reply::text(404, "app app_1 not found\n")});
  fake.route("GET", "/api/v1/apps/app_1/logs", {Reply{200, R"({"logs":"hello\n"})"}});
  fake.route("GET", "/api/v1/apps/app_1/ingress-url",
             {Reply{200, R"({"url":"https://web.example"})"}});
  fake.route("GET", "/api/v1/apps/app_1/domains", {Reply{200, R"({"domains":[]})"}});
}

TEST(SecretScan, TheTokenStaysInTheTwoFilesThatStoreIt) {
  FakeControlPlane fake;
  routeControlPlane(fake);
  Sandbox sb;
  TempDir bin;
  TempDir dumps;
  bin.write("xdg-open", kDumpingOpener, 0755);
  const std::string dump = dumps.file("opener.txt");
  sb.setEnv("PATH", bin.path() + ":" + sb.environment().at("PATH"));
  sb.setEnv("DISPLAY", ":99");
  sb.setEnv("OPENER_DUMP", dump);
  sb.signIn(fake.url(), kToken);
  sb.home.write(".vorlik/accounts.json",
                std::string(R"({"active":"work","accounts":[{"name":"work","api_url":")") +
                    fake.url() + R"(","token":")" + kToken +
                    R"(","project_id":"proj_1","email":"dev@example.com"}]})",
                0600);
  sb.work.write(".vorlik/config.json", R"({"project_id":"proj_1","app_id":"app_1","name":"web"})");
  sb.work.write("Dockerfile", "FROM scratch\nEXPOSE 8080\n");
  sb.work.write("server.js", "require('http').createServer().listen(8080)\n");

  // One run of each command family, signed-in commands before the ones that sign out.
  const std::vector<std::vector<std::string>> runs = {
      {"whoami"},
      {"whoami", "-json"},
      {"accounts", "list"},
      {"accounts", "use", "work"},
      {"doctor"},
      {"doctor", "-json"},
      {"deploy"},
      {"redeploy"},
      {"status"},
      {"logs"},
      {"open"},
      {"env"},
      {"scale", "2"},
      {"domain", "list"},
      {"db", "env"},
      {"api", "GET", "/api/v1/apps"},
      {"apps", "list"},
      {"apps", "get", "app_1", "-json"},
      {"skill"},
      {"completion", "zsh"},
      {"completion", "__apps"},
      {"version"},
      {"help"},
      {"login", "-device"},
      {"logout"},
  };
  for (const auto& args : runs) {
    RunResult r = sb.run(args, {.timeout = 60s});
    std::string what = ::testing::PrintToString(args);
    EXPECT_FALSE(r.timedOut) << what << r;
    EXPECT_THAT(r.out, Not(HasSubstr(kToken))) << what;
    EXPECT_THAT(r.err, Not(HasSubstr(kToken))) << what;
  }
  // The bearer really went out: the scan is about a token in use.
  ASSERT_FALSE(fake.requests().empty());
  EXPECT_EQ(fake.requests().front().header("authorization"), std::string("Bearer ") + kToken);

  // The opener starts without waiting: its dump shows up once it has run.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (readWhole(dump).find("--\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::string opened = readWhole(dump);
  ASSERT_THAT(opened, HasSubstr("argv: ")) << "the opener never ran";
  EXPECT_THAT(opened, HasSubstr("https://web.example"));
  EXPECT_THAT(opened, Not(HasSubstr(kToken)));

  std::vector<std::string> inHome = filesHolding(sb.home.path(), kToken);
  EXPECT_THAT(inHome, ::testing::IsSubsetOf({".vorlik/config", ".vorlik/accounts.json"}));
  EXPECT_THAT(inHome, ::testing::Contains(".vorlik/accounts.json"));
  EXPECT_THAT(filesHolding(sb.work.path(), kToken), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vorlik::test
