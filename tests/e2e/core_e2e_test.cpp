// The program's core end to end: dispatch, configuration, client, printing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "support/fake_control_plane.h"
#include "support/run_vorlik.h"
#include "support/signed_in.h"

namespace vorlik::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Dispatch, UsageVersionAndUnknownWords) {
  Sandbox sb;
  RunResult bare = sb.run({});
  EXPECT_EQ(bare.exitCode, 1);
  EXPECT_THAT(bare.out, StartsWith("vorlik — your whole cloud from the terminal\n"));

  RunResult v = sb.run({"-v"});
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_EQ(v.out, std::string("vorlik ") + VORLIK_BUILD_VERSION + "\n");

  RunResult unknown = sb.run({"frobnicate", "-json"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_THAT(unknown.out, StartsWith("Unknown command: frobnicate\nvorlik — "));
  EXPECT_EQ(unknown.err, "");

  RunResult db = sb.run({"db"});
  EXPECT_EQ(db.exitCode, 1);
  EXPECT_EQ(db.out, "Usage: vorlik db add | vorlik db env\n");

  RunResult help = sb.run({"apps"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.out, StartsWith("vorlik apps — /api/v1/apps\n\n"));
}

TEST(Configuration, FirstUseWithoutATerminalAsksNothingAndSavesNothing) {
  FakeControlPlane fake;
  fake.route("GET", "/api/v1/apps", {Reply{200, R"({"apps":[]})"}});
  fake.route("GET", "/api/v1/auth/me", {Reply{200, R"({"default_project_id":"proj_d"})"}});
  Sandbox sb;
  sb.setEnv("VORLIK_API_URL", fake.url() + "/");
  sb.setEnv("VORLIK_API_TOKEN", "env-token");
  // Input meant for the command is not taken as answers either.
  RunResult r = sb.run({"apps", "list"}, {.input = "http://elsewhere\ntyped\n"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "(none)\n");
  // The environment's values live for this run only.
  EXPECT_FALSE(sb.home.exists(".vorlik/config"));
  auto sent = fake.requestsTo("GET", "/api/v1/apps");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer env-token");
  EXPECT_EQ(sent[0].header("X-Project-ID"), "proj_d");
  EXPECT_FALSE(sent[0].hasHeader("Content-Type"));
}

TEST(Configuration, AnswersTypedAtTheQuestions) {
  FakeControlPlane fake;
  fake.route("GET", "/api/v1/regions", {Reply{200, R"({"regions":[{"id":"r1","slug":"fra"}]})"}});
  Sandbox sb;
  RunResult r =
      sb.runPty({"regions", "list", "-project", "p9"},
                {.steps = {{"Base API URL [http://localhost:8080]: ", "  " + fake.url() + "/  \n"},
                           {"API token (optional, press Enter to skip): ", "  typed-token \n"}},
                 .env = {{"NO_COLOR", "1"}}});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.terminal, HasSubstr("Saved global config in ~/.vorlik/config\n"));
  EXPECT_THAT(r.terminal, HasSubstr("ID  SLUG\nr1  fra\n"));
  EXPECT_EQ(sb.home.mode(".vorlik"), 0700u);
  EXPECT_EQ(sb.home.mode(".vorlik/config"), 0600u);
  EXPECT_EQ(sb.home.read(".vorlik/config"),
            "{\n  \"api_url\": \"" + fake.url() + "\",\n  \"token\": \"typed-token\"\n}");
  EXPECT_EQ(fake.requestsTo("GET", "/api/v1/regions")[0].header("X-Project-ID"), "p9");
}

TEST(Configuration, EnvironmentWinsAndCredentialsStayOffDisk) {
  SignedIn s;
  FakeControlPlane other;
  other.route("GET", "/api/v1/apps", {Reply{200, "[]"}});
  other.route("GET", "/api/v1/auth/me", {Reply{200, R"({"default_project_id":"proj_env"})"}});
  s.sb.home.write(".vorlik/config",
                  "{\n  \"api_url\": \"" + s.fake.url() + "\",\n  \"token\": \"saved\"\n}", 0640);
  RunResult r =
      s.sb.run({"apps", "list"},
               {.env = {{"VORLIK_API_URL", other.url() + "/"}, {"VORLIK_API_TOKEN", "ci-token"}}});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_TRUE(s.fake.requests().empty());
  EXPECT_EQ(other.requestsTo("GET", "/api/v1/apps")[0].header("Authorization"), "Bearer ci-token");
  EXPECT_EQ(s.sb.home.read(".vorlik/config"),
            "{\n  \"api_url\": \"" + s.fake.url() +
                "\",\n  \"token\": \"saved\",\n  \"project_id\": \"proj_env\"\n}");
  EXPECT_EQ(s.sb.home.mode(".vorlik/config"), 0640u);
}

TEST(Configuration, HomeFromUserprofile) {
  FakeControlPlane fake;
  fake.route("GET", "/api/v1/plans", {Reply{200, "[]"}});
  Sandbox sb;
  TempDir profile;
  RunResult r = sb.runPty({"plans", "list", "-project", "p"},
                          {.steps = {{"Base API URL [", fake.url() + "\n"}, {"API token", "\n"}},
                           .env = {{"HOME", ""}, {"USERPROFILE", profile.path()}}});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_TRUE(profile.exists(".vorlik/config"));

  RunResult none = sb.run({"plans", "list"}, {.env = {{"HOME", std::nullopt}}});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.err, "HOME not set\n");
}

TEST(BadInput, OneLineErrorsNeverCrashes) {
  struct Case {
    const char* name;
    std::string config;
    std::string link;
    Reply reply;
    int code;
    std::string errStart;
  } cases[] = {
      {"malformed config", "{\"api_url\": ", "", Reply{200, "[]"}, 1, "read "},
      {"config of the wrong shape", "[1,2]", "", Reply{200, "[]"}, 1, "read "},
      {"html error page", "", "",
       Reply{
           502,
           "<html><head><title>502</title></head><body>" + std::string(500, 'x') + "</body></html>",
           "text/html"},
       1, "GET /api/v1/apps: Bad Gateway\n"},
      {"json error with code", "", "", Reply{409, R"({"error":"busy","code":"E9"})"}, 1,
       "GET /api/v1/apps: busy (E9)\n"},
      {"no answer at all", "", "", Reply::noAnswer(), 1, "Get \""},
  };
  for (const auto& c : cases) {
    SignedIn s;
    // A configuration that cannot be read ends the command before any request.
    if (c.config.empty()) {
      s.fake.route("GET", "/api/v1/apps", {c.reply});
    } else {
      s.sb.home.write(".vorlik/config", c.config, 0600);
    }
    RunResult r = s.sb.run({"apps", "list"});
    if (!c.config.empty()) {
      EXPECT_TRUE(s.fake.requests().empty()) << c.name;
    }
    EXPECT_EQ(r.exitCode, c.code) << c.name << r;
    EXPECT_THAT(r.err, StartsWith(c.errStart)) << c.name;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << r;
    EXPECT_EQ(r.signal, 0) << c.name;
  }
}

TEST(BadInput, MalformedProjectLinkIsSkipped) {
  SignedIn s;
  s.fake.route("GET", "/api/v1/apps", {Reply{200, "[]"}});
  s.sb.work.write(".vorlik/config.json", "{not json");
  RunResult r = s.sb.run({"apps", "list"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(s.fake.requestsTo("GET", "/api/v1/apps")[0].header("X-Project-ID"), "proj_1");
}

TEST(BadInput, RefusedConnectionAndCutShortAnswer) {
  Sandbox sb;
  std::string dead = "http://127.0.0.1:" + std::to_string(FakeControlPlane::unusedPort());
  sb.home.write(".vorlik/config", "{\"api_url\": \"" + dead + "\", \"token\": \"t\"}", 0600);
  RunResult refused = sb.run({"apps", "list", "-project", "p"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.err, StartsWith("Get \"" + dead + "/api/v1/apps\": "));

  SignedIn s;
  s.fake.route("GET", "/api/v1/apps",
               {Reply::truncated(200, R"({"apps":[{"id":"app_1"}]}   )", 10)});
  RunResult cut = s.sb.run({"apps", "list"});
  EXPECT_EQ(cut.exitCode, 1) << cut;
  EXPECT_EQ(cut.out, "");
  EXPECT_EQ(cut.err, "the control plane's answer was cut short\n");
}

TEST(BadInput, HugeAnswerBecomesATable) {
  SignedIn s;
  std::string body = "{\"apps\":[";
  for (int i = 0; i < 200000; ++i) {
    body += (i ? "," : "") + std::string("{\"id\":\"app_") + std::to_string(i) + "\",\"name\":\"" +
            std::string(100, 'n') + "\"}";
  }
  body += "]}";
  ASSERT_GT(body.size(), 20u << 20);
  s.fake.route("GET", "/api/v1/apps", {Reply{200, body}});
  RunResult r = s.sb.run({"apps", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 200001);
  EXPECT_THAT(r.out, StartsWith("ID          NAME\napp_0       nnn"));
  EXPECT_THAT(r.out, EndsWith("\napp_199999  " + std::string(100, 'n') + "\n"));
}

TEST(Client, JsonRawOutputAndProjectHeader) {
  SignedIn s;
  s.fake.route("GET", "/api/v1/apps/app_1", {Reply{200, "  {\"z\":1,\n \"a\":\"<\"}  \n"}});
  RunResult raw = s.sb.run({"apps", "get", "app_1", "-json"});
  ASSERT_EQ(raw.exitCode, 0) << raw;
  EXPECT_EQ(raw.out, "{\"z\":1,\n \"a\":\"<\"}\n");
  RunResult pretty = s.sb.run({"-app", "x", "apps", "get", "app_1"});
  EXPECT_EQ(pretty.out, "{\n  \"a\": \"\\u003c\",\n  \"z\": 1\n}\n");
  for (const auto& req : s.fake.requestsTo("GET", "/api/v1/apps/app_1")) {
    EXPECT_EQ(req.header("Authorization"), "Bearer tok");
    EXPECT_EQ(req.header("X-Project-ID"), "proj_1");
  }
}

TEST(Resources, CreateSendsTypedBody) {
  SignedIn s;
  s.fake.route("POST", "/api/v1/apps", {Reply{201, R"({"id":"app_9","name":"web"})"}});
  RunResult r = s.sb.run({"apps", "create", "name=web", "port=8080", "env.A=1", "env.B=true"});
  ASSERT_EQ(r.exitCode, 0) << r;
  auto sent = s.fake.requestsTo("POST", "/api/v1/apps");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"env":{"A":1,"B":true},"name":"web","port":8080})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(r.out, "{\n  \"id\": \"app_9\",\n  \"name\": \"web\"\n}\n");
}

TEST(Resources, BodyFromStandardInput) {
  SignedIn s;
  s.fake.route("POST", "/api/v1/volumes", {Reply{200, "{}"}});
  RunResult r = s.sb.run({"volumes", "create", "-"}, {.input = R"({"size_gb": 10})"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(s.fake.requestsTo("POST", "/api/v1/volumes")[0].body, R"({"size_gb":10})");
}

TEST(Resources, DeleteNeedsConfirmation) {
  SignedIn s;
  s.fake.route("DELETE", "/api/v1/apps/app_1", {Reply{204, ""}});
  RunResult refused = s.sb.run({"apps", "delete", "app_1"});
  EXPECT_EQ(refused.exitCode, 0);
  EXPECT_EQ(refused.out, "Aborted.\n");
  EXPECT_EQ(refused.err, "Refusing to delete without confirmation; pass -y to proceed.\n");
  EXPECT_TRUE(s.fake.requestsTo("DELETE", "/api/v1/apps/app_1").empty());

  RunResult asked = s.sb.runPty({"apps", "rm", "app_1"}, {.steps = {{"[y/N]: ", "y\n"}}});
  EXPECT_EQ(asked.exitCode, 0) << asked;
  EXPECT_THAT(asked.terminal, HasSubstr("Delete app app_1? [y/N]: y\nDeleted app_1\n"));

  RunResult forced = s.sb.run({"apps", "rm", "app_1", "-f"});
  EXPECT_EQ(forced.exitCode, 0);
  EXPECT_EQ(forced.out, "Deleted app_1\n");
  EXPECT_EQ(s.fake.requestsTo("DELETE", "/api/v1/apps/app_1").size(), 2u);
}

TEST(Resources, ProjectOptionAfterTheVerbIsAnArgument) {
  SignedIn s;
  RunResult r = s.sb.run({"apps", "create", "name=x", "-project", "P"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "expected key=value, got \"-project\"\n");
  EXPECT_TRUE(s.fake.requests().empty());
}

TEST(Printing, ColourOnATerminalOnly) {
  SignedIn s;
  s.fake.route("GET", "/api/v1/apps",
               {Reply{200, R"({"apps":[{"id":"app_1","name":"web","status":"x"}]})"}});
  RunResult tty = s.sb.runPty({"apps", "ls"});
  ASSERT_EQ(tty.exitCode, 0) << tty;
  EXPECT_THAT(tty.terminal, HasSubstr("\x1b[2mID\x1b[0m     \x1b[2mNAME\x1b[0m\n"
                                      "\x1b[36mapp_1\x1b[0m  web\n"));
  RunResult noColour = s.sb.runPty({"apps", "ls"}, {.env = {{"NO_COLOR", "1"}}});
  EXPECT_THAT(noColour.terminal, HasSubstr("ID     NAME\napp_1  web\n"));
  RunResult emptyNoColour = s.sb.runPty({"apps", "ls"}, {.env = {{"NO_COLOR", ""}}});
  EXPECT_THAT(emptyNoColour.terminal, HasSubstr("\x1b[2mID"));
  RunResult json = s.sb.runPty({"apps", "ls", "-json"});
  EXPECT_THAT(json.terminal, HasSubstr(R"({"apps":[{"id":"app_1","name":"web","status":"x"}]})"));
}

TEST(RawApi, ProxyFromTheEnvironmentAndRedirects) {
  FakeControlPlane fake;
  fake.route("GET", "/health", {Reply::text(200, "ok")});
  fake.route("GET", "/old", {Reply{302, "", "", {{"Location", "/health"}}}});
  Sandbox sb;
  sb.home.write(".vorlik/config",
                "{\"api_url\": \"" + fake.url() + "\", \"token\": \"t\", \"project_id\": \"p\"}",
                0600);
  RunResult redirected = sb.run({"api", "get", "old"});
  ASSERT_EQ(redirected.exitCode, 0) << redirected;
  EXPECT_EQ(redirected.out, "ok\n");
  EXPECT_EQ(fake.requestsTo("GET", "/health").size(), 1u);

  // Through a proxy: the fake stands in for it and sees the absolute target.
  FakeControlPlane proxy;
  proxy.handle("GET", "http://control.invalid/health",
               [](const Received&) { return Reply::text(200, "via proxy"); });
  // The same for a proxy given the path alone; one of the two forms comes.
  proxy.handle(
      "GET", "/health", [](const Received&) { return Reply::text(200, "via proxy"); },
      Asked::Maybe);
  sb.home.write(".vorlik/config",
                R"({"api_url": "http://control.invalid", "token": "t", "project_id": "p"})", 0600);
  RunResult proxied = sb.run({"api", "GET", "/health"}, {.env = {{"http_proxy", proxy.url()}}});
  ASSERT_EQ(proxied.exitCode, 0) << proxied;
  EXPECT_EQ(proxied.out, "via proxy\n");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].header("Host"), "control.invalid");
}

TEST(Errors, RemediesForCodedFailures) {
  Sandbox sb;
  RunResult r = sb.run({"api"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "method and path required\n");
  EXPECT_EQ(r.out,
            "Usage: vorlik api METHOD PATH [key=value… | @body.json | -]\n"
            "Example: vorlik api GET /api/v1/dashboard/stats\n");
}

// An account without a usable default project is asked once per run, not before every request:
// the two requests of `scale`, and the polls of `logs -f`.
TEST(Configuration, AnAccountWithoutADefaultProjectIsAskedOncePerRun) {
  const char* answers[] = {R"({"id":"usr_1"})", R"({"default_project_id":"","user":{}})",
                           R"({"default_project_id":"proj\r\nX-Other: 1"})", "[]"};
  for (const char* me : answers) {
    SCOPED_TRACE(me);
    FakeControlPlane fake;
    fake.route("GET", "/api/v1/auth/me", {Reply{200, me}});
    fake.route("PATCH", "/api/v1/apps/app_1", {Reply{200, "{}"}});
    fake.route("POST", "/api/v1/apps/app_1/deploy", {Reply{200, "{}"}});
    fake.route("GET", "/api/v1/apps/app_1/logs",
               {Reply{200, R"({"logs":"first\n"})"}, Reply{200, R"({"logs":"first\nsecond\n"})"}});
    Sandbox sb;
    sb.signIn(fake.url(), "tok", "");
    RunResult scale = sb.run({"scale", "2", "-app", "app_1"});
    ASSERT_EQ(scale.exitCode, 0) << scale;
    EXPECT_EQ(fake.requestsTo("GET", "/api/v1/auth/me").size(), 1u);
    for (const auto& req : fake.requests()) {
      EXPECT_FALSE(req.hasHeader("X-Project-ID")) << req.target;
    }

    fake.clearRequests();
    RunResult logs = sb.run({"logs", "-f", "-app", "app_1"},
                            {.steps = {{.waitFor = "second\n", .signal = SIGINT}}});
    ASSERT_EQ(logs.exitCode, 0) << logs;
    // The interrupt follows the second answer; on a slow machine a third poll may go out first.
    EXPECT_GE(fake.requestsTo("GET", "/api/v1/apps/app_1/logs").size(), 2u);
    EXPECT_EQ(fake.requestsTo("GET", "/api/v1/auth/me").size(), 1u);
  }
}

}  // namespace
}  // namespace vorlik::test
