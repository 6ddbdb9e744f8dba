// The transport under hostile input and misbehaving control planes: unsafe header values,
// redirects and schemes, credentials in URLs, broken, stalled and oversize answers, and
// oversize request bodies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_control_plane.h"
#include "support/run_vorlik.h"
#include "support/signed_in.h"
#include "support/tools.h"

namespace vorlik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Everything every connection carried, joined.
std::string allBytes(const FakeControlPlane& fake) {
  std::string all;
  for (const auto& c : fake.rawConnections()) {
    all += c;
  }
  return all;
}

TEST(HeaderInjection, UnsafeValuesAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Set up the sandbox (signed in with token "tok" and project proj_1 to start with).
    std::function<void(SignedIn&)> setup;
    EnvChanges env;
    std::string err;
  } cases[] = {
      {"-project option",
       {"apps", "list", "-project", "p\r\nX-Evil: 1"},
       [](SignedIn&) {},
       {},
       "the -project option holds a control character — nothing was sent\n"},
      {"project link",
       {"apps", "list"},
       [](SignedIn& s) {
         s.sb.work.write(
             ".vorlik/config.json",
             R"({"project_id": "p\r\nContent-Length: 0\r\n\r\nDELETE /api/v1/apps/app_1 HTTP/1.1\r\nHost: x"})");
       },
       {},
       "project_id in .vorlik/config.json holds a control character — nothing was sent\n"},
      {"machine default project",
       {"apps", "list"},
       [](SignedIn& s) {
         s.sb.home.write(
             ".vorlik/config",
             "{\"api_url\": \"" + s.fake.url() + R"(", "token": "tok", "project_id": "p\u0000x"})",
             0600);
       },
       {},
       "project_id in ~/.vorlik/config holds a control character — nothing was sent\n"},
      {"token in the file",
       {"apps", "list"},
       [](SignedIn& s) {
         s.sb.home.write(".vorlik/config",
                         "{\"api_url\": \"" + s.fake.url() +
                             R"(", "token": "sekrit\r\nX-Evil: 1", "project_id": "p"})",
                         0600);
       },
       {},
       "the token in ~/.vorlik/config holds a control character — nothing was sent\n"},
      {"token from the environment",
       {"apps", "list"},
       [](SignedIn&) {},
       {{"VORLIK_API_TOKEN", "sekrit\nX-Evil: 1"}},
       "VORLIK_API_TOKEN holds a control character — nothing was sent\n"},
      {"identity call with a bad token is no unreachable control plane",
       {"whoami"},
       [](SignedIn&) {},
       {{"VORLIK_API_TOKEN", "sekrit\x1b[2J"}},
       "VORLIK_API_TOKEN holds a control character — nothing was sent\n"},
      {"method word",
       {"api", "GET /x HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET", "/health"},
       [](SignedIn&) {},
       {},
       "the method \"GET /X HTTP/1.1\\r\\nX-EVIL: 1\\r\\n\\r\\nGET\" holds a space or a control "
       "character — nothing was sent\n"},
  };
  for (const auto& c : cases) {
    SignedIn s;
    c.setup(s);
    RunResult r = s.sb.run(c.args, {.env = c.env});
    EXPECT_EQ(r.exitCode, 1) << c.name << r;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_THAT(r.err, Not(HasSubstr("sekrit"))) << c.name;
    EXPECT_EQ(allBytes(s.fake), "") << c.name;
  }
}

TEST(HeaderInjection, DefaultProjectWithControlCharactersIsNeitherUsedNorSaved) {
  FakeControlPlane fake;
  fake.route("GET", "/api/v1/auth/me",
             {Reply{200, R"({"id":"u","default_project_id":"p\r\nX-Evil: 1"})"}});
  fake.route("GET", "/api/v1/apps", {Reply{200, R"({"apps":[]})"}});
  Sandbox sb;
  sb.home.write(".vorlik/config", "{\"api_url\": \"" + fake.url() + "\", \"token\": \"tok\"}",
                0600);
  std::string before = sb.home.read(".vorlik/config");
  RunResult r = sb.run({"apps", "list"});
  ASSERT_EQ(r.exitCode, 0) << r;
  auto sent = fake.requestsTo("GET", "/api/v1/apps");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].hasHeader("X-Project-ID"));
  EXPECT_FALSE(sent[0].hasHeader("X-Evil"));
  EXPECT_THAT(allBytes(fake), Not(HasSubstr("X-Evil")));
  EXPECT_EQ(sb.home.read(".vorlik/config"), before);
}

TEST(Redirects, OnlyGetAndHeadFollowThem) {
  struct Case {
    std::string method;
    std::string op;
    std::string path;
    std::vector<std::string> args;
    int status;
    std::string reason;
  } cases[] = {
      {"POST", "Post", "/api/v1/apps", {"apps", "create", "name=web"}, 303, "See Other"},
      {"POST", "Post", "/api/v1/apps", {"apps", "create", "name=web"}, 301, "Moved Permanently"},
      {"POST", "Post", "/api/v1/apps", {"apps", "create", "name=web"}, 302, "Found"},
      {"DELETE", "Delete", "/api/v1/apps/app_1", {"apps", "rm", "app_1", "-y"}, 302, "Found"},
      {"DELETE",
       "Delete",
       "/api/v1/apps/app_1",
       {"apps", "rm", "app_1", "-y"},
       307,
       "Temporary Redirect"},
      {"PATCH",
       "Patch",
       "/api/v1/apps/app_1",
       {"apps", "update", "app_1", "replicas=2"},
       308,
       "Permanent Redirect"},
      {"PUT", "Put", "/x", {"api", "PUT", "/x", "a=1"}, 301, "Moved Permanently"},
  };
  for (const auto& c : cases) {
    SignedIn s;
    s.fake.route(c.method, c.path,
                 {Reply{c.status, "", "", {{"Location", "/elsewhere?token=abc"}}}});
    RunResult r = s.sb.run(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.method << c.status << r;
    EXPECT_EQ(r.out, "") << c.method << c.status;
    EXPECT_EQ(r.err, c.op + " \"" + s.fake.url() + c.path + "\": redirected with " +
                         std::to_string(c.status) + " " + c.reason + " to " + s.fake.url() +
                         "/elsewhere?token=*** — only GET and HEAD follow redirects\n")
        << c.method << c.status;
    EXPECT_EQ(s.fake.requests().size(), 1u) << c.method << c.status;
  }
}

TEST(Redirects, GetFollowsWithinHttpOnlyAndKeepsTheTokenHome) {
  SignedIn s;
  FakeControlPlane other;
  other.route("GET", "/landing", {Reply::text(200, "ok")});
  s.fake.route(
      "GET", "/away",
      {Reply{302,
             "",
             "",
             {{"Location", "http://localhost:" + std::to_string(other.port()) + "/landing"}}}});
  RunResult away = s.sb.run({"api", "GET", "/away"});
  ASSERT_EQ(away.exitCode, 0) << away;
  EXPECT_EQ(away.out, "ok\n");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].hasHeader("Authorization"));
  EXPECT_THAT(allBytes(other), Not(HasSubstr("Bearer tok")));
  // The project goes no further than the token.
  ASSERT_EQ(s.fake.requestsTo("GET", "/away").size(), 1u);
  EXPECT_EQ(s.fake.requestsTo("GET", "/away")[0].header("X-Project-ID"), "proj_1");
  EXPECT_FALSE(other.requests()[0].hasHeader("X-Project-ID"));
  EXPECT_THAT(allBytes(other), Not(HasSubstr("proj_1")));

  // Within the control plane both go along.
  s.fake.route("GET", "/moved", {Reply{301, "", "", {{"Location", "/here?x=1"}}}});
  s.fake.route("GET", "/here", {Reply::text(200, "here")});
  RunResult home = s.sb.run({"api", "GET", "/moved"});
  ASSERT_EQ(home.exitCode, 0) << home;
  EXPECT_EQ(home.out, "here\n");
  ASSERT_EQ(s.fake.requestsTo("GET", "/here").size(), 1u);
  EXPECT_EQ(s.fake.requestsTo("GET", "/here")[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(s.fake.requestsTo("GET", "/here")[0].header("X-Project-ID"), "proj_1");

  // A loop ends.
  s.fake.route("GET", "/loop", {Reply{302, "", "", {{"Location", "/loop"}}}});
  RunResult loop = s.sb.run({"api", "GET", "/loop"});
  EXPECT_EQ(loop.exitCode, 1) << loop;
  EXPECT_EQ(loop.err, "Get \"" + s.fake.url() + "/loop\": stopped after 10 redirects\n");
  EXPECT_EQ(s.fake.requestsTo("GET", "/loop").size(), 11u);

  for (std::string target : {"ftp://127.0.0.1:" + std::to_string(other.port()) + "/x",
                             std::string("file:///etc/hostname")}) {
    s.fake.route("GET", "/old", {Reply{302, "", "", {{"Location", target}}}});
    RunResult r = s.sb.run({"api", "GET", "/old"});
    EXPECT_EQ(r.exitCode, 1) << target << r;
    EXPECT_EQ(r.out, "") << target;
    EXPECT_THAT(r.err, StartsWith("Get \"" + s.fake.url() + "/old\": ")) << target;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << target << r;
  }
  EXPECT_EQ(other.requests().size(), 1u);
}

TEST(Schemes, OtherApiUrlSchemesAreRefusedAtLoad) {
  Sandbox sb;
  sb.home.write(".vorlik/config", R"({"api_url": "file:///etc", "token": "t"})", 0600);
  RunResult file = sb.run({"api", "GET", "/hostname"});
  EXPECT_EQ(file.exitCode, 1) << file;
  EXPECT_EQ(file.out, "");
  EXPECT_EQ(file.err,
            "api_url in ~/.vorlik/config \"file:///etc\" is not an http:// or https:// URL\n");

  RunResult env = sb.run({"apps", "list"}, {.env = {{"VORLIK_API_URL", "ftp://me:hunter2@h"}}});
  EXPECT_EQ(env.exitCode, 1) << env;
  EXPECT_EQ(env.err, "VORLIK_API_URL \"ftp://***@h\" is not an http:// or https:// URL\n");
}

TEST(Schemes, FirstUseAnswerOfAnotherSchemeIsNotSaved) {
  Sandbox sb;
  RunResult r = sb.runPty({"apps", "list"},
                          {.steps = {{"Base API URL", "file:///etc\n"}, {"API token", "\n"}}});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.err, "the base API URL \"file:///etc\" is not an http:// or https:// URL\n");
  EXPECT_FALSE(sb.home.exists(".vorlik/config"));
}

TEST(Redaction, CredentialsInTheUrlNeverShow) {
  std::string dead = "127.0.0.1:" + std::to_string(FakeControlPlane::unusedPort());
  Sandbox sb;
  sb.signIn("http://user:hunter2@" + dead);
  RunResult list = sb.run({"apps", "list"});
  EXPECT_EQ(list.exitCode, 1) << list;
  EXPECT_THAT(list.err, StartsWith("Get \"http://***@" + dead + "/api/v1/apps\": "));
  RunResult who = sb.run({"whoami"});
  EXPECT_EQ(who.exitCode, 3) << who;
  EXPECT_THAT(who.err, StartsWith("control plane unreachable: Get \"http://***@" + dead +
                                  "/api/v1/auth/me\": "));
  RunResult query = sb.run({"api", "GET", "/x?a=1&token=hunter2"});
  EXPECT_EQ(query.exitCode, 1) << query;
  EXPECT_THAT(query.err, StartsWith("Get \"http://***@" + dead + "/x?a=1&token=***\": "));
  for (const RunResult* r : {&list, &who, &query}) {
    EXPECT_THAT(r->out + r->err, Not(HasSubstr("hunter2")));
  }

  FakeControlPlane fake;
  Sandbox live;
  live.signIn("http://user:hunter2@127.0.0.1:" + std::to_string(fake.port()));
  fake.route("GET", "/api/v1/auth/me",
             {Reply{200, R"({"id":"u_1","email":"a@b.c","project_id":"proj_1"})"}});
  RunResult human = live.run({"whoami"});
  ASSERT_EQ(human.exitCode, 0) << human;
  EXPECT_THAT(human.out,
              HasSubstr("  api      http://***@127.0.0.1:" + std::to_string(fake.port()) + "\n"));
  RunResult json = live.run({"whoami", "-json"});
  ASSERT_EQ(json.exitCode, 0) << json;
  EXPECT_THAT(json.out, HasSubstr("\"api_url\": \"http://***@127.0.0.1:"));
  EXPECT_THAT(human.out + human.err + json.out + json.err, Not(HasSubstr("hunter2")));
}

// A chunked answer head.
const std::string kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";

Reply resetAfter(std::string bytes) {
  Reply r = Reply::rawBytes(std::move(bytes));
  r.reset = true;
  return r;
}

TEST(BrokenAnswers, CutShortIsAnErrorAndNothingIsPrinted) {
  struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"fewer bytes than announced", Reply::truncated(200, R"({"apps":[{"id":"app_1"}]})", 10)},
      {"chunked body cut", Reply::rawBytes(kChunkedHead + "20\r\n{\"apps\":[{\"id\":\"app_1\"")},
      {"bad chunk size", Reply::rawBytes(kChunkedHead + "zz\r\n{\"apps\":[]}\r\n0\r\n\r\n")},
      {"reset mid-body",
       resetAfter("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"apps\":[{\"id\":\"app_1\"}")},
  };
  for (const auto& c : cases) {
    SignedIn s;
    s.fake.route("GET", "/api/v1/apps", {c.reply});
    s.fake.route("GET", "/api/v1/auth/me", {c.reply});
    RunResult list = s.sb.run({"apps", "list"});
    EXPECT_EQ(list.exitCode, 1) << c.name << list;
    EXPECT_EQ(list.out, "") << c.name;
    EXPECT_EQ(list.err, "the control plane's answer was cut short\n") << c.name;
    // It arrived, so the control plane was reachable.
    RunResult who = s.sb.run({"whoami"});
    EXPECT_EQ(who.exitCode, 1) << c.name << who;
    EXPECT_EQ(who.err, "the control plane's answer was cut short\n") << c.name;
  }
}

TEST(BrokenAnswers, HugeContentLengthReservesLittle) {
#ifdef VORLIK_SANITIZE_BUILD
  GTEST_SKIP() << "AddressSanitizer maps terabytes of shadow memory, which an address-space limit "
                  "forbids; the release build runs this test";
#endif
  SignedIn s;
  s.fake.route(
      "GET", "/api/v1/apps",
      {Reply::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\n{\"apps\":[")});
  // Under a 1 GB address-space limit a 4 GB reservation fails.
  RunResult r =
      s.sb.run({"-c", "ulimit -v 1000000 && exec \"$0\" apps list", vorlik::test::vorlikBinary()},
               {.binary = "/bin/sh"});
  EXPECT_EQ(r.signal, 0) << r;
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.err, "the control plane's answer was cut short\n");
}

// `n` zero bytes, gzip-compressed.
std::string gzippedZeros(size_t n) {
  std::string cmd = "head -c " + std::to_string(n) + " /dev/zero | gzip -1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t got = 0;
  while (p != nullptr && (got = std::fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, got);
  }
  if (p != nullptr) {
    ::pclose(p);
  }
  return out;
}

TEST(BrokenAnswers, DecodedAnswersAboveTheLimitAreRefused) {
  if (auto why = missingTool("gzip", "gzip")) {
    GTEST_SKIP() << "the compressed answer is made with gzip: " << *why;
  }
  std::string bomb = gzippedZeros(size_t{270} << 20);
  ASSERT_GT(bomb.size(), 1000u);
  ASSERT_LT(bomb.size(), size_t{4} << 20);
  SignedIn s;
  s.fake.route("GET", "/api/v1/apps",
               {Reply{200, bomb, "application/json", {{"Content-Encoding", "gzip"}}}});
  RunResult r = s.sb.run({"apps", "list"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Get \"" + s.fake.url() + "/api/v1/apps\": the answer is larger than 256 MB\n");
}

TEST(Limits, StalledExchangesAreAbandoned) {
  struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"no answer", Reply::delayed(std::chrono::minutes(2), Reply{200, "{}"})},
      {"answer stops mid-body",
       [] {
         Reply r = Reply::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"apps\":[");
         r.holdOpen = std::chrono::minutes(2);
         return r;
       }()},
  };
  // The window is counted from the last byte: bytes that came before the silence must not keep
  // the exchange going (an average over several seconds once took seven for a 1 s window).
  const RunOptions within{.timeout = std::chrono::seconds(5)};
  for (const auto& c : cases) {
    SignedIn s;
    s.sb.setEnv("VORLIK_HTTP_STALL_SECONDS", "1");
    s.fake.route("GET", "/api/v1/apps", {c.reply});
    s.fake.route("GET", "/api/v1/auth/me", {c.reply});
    RunResult list = s.sb.run({"apps", "list"}, within);
    EXPECT_FALSE(list.timedOut) << c.name << list;
    EXPECT_EQ(list.exitCode, 1) << c.name << list;
    EXPECT_EQ(list.out, "") << c.name;
    EXPECT_EQ(list.err, "Get \"" + s.fake.url() + "/api/v1/apps\": nothing arrived for 1s\n")
        << c.name;
    RunResult who = s.sb.run({"whoami"}, within);
    EXPECT_FALSE(who.timedOut) << c.name << who;
    EXPECT_EQ(who.exitCode, 3) << c.name << who;
    EXPECT_THAT(who.err, StartsWith("control plane unreachable: Get \"" + s.fake.url() +
                                    "/api/v1/auth/me\": nothing arrived for 1s\n\nnext: "))
        << c.name;
  }
}

TEST(Limits, ConnectionsThatNeverCompleteAreAbandoned) {
  UnansweredListener listener;
  Sandbox sb;
  sb.signIn(listener.url());
  sb.setEnv("VORLIK_HTTP_CONNECT_SECONDS", "1");
  RunResult who = sb.run({"whoami"});
  EXPECT_EQ(who.exitCode, 3) << who;
  EXPECT_THAT(who.err, StartsWith("control plane unreachable: Get \"" + listener.url()));
  RunResult list = sb.run({"apps", "list"});
  EXPECT_EQ(list.exitCode, 1) << list;
  EXPECT_THAT(list.err, StartsWith("Get \"" + listener.url() + "/api/v1/apps\": "));
}

TEST(RequestBodies, OversizeAndTooDeepBodiesAreRefusedBeforeSending) {
  SignedIn s;
  s.fake.route("POST", "/api/v1/apps", {Reply{201, "{}"}});
  std::string big = s.sb.work.file("big.json");
  s.sb.work.write("big.json", "{}");
  ASSERT_EQ(::truncate(big.c_str(), (off_t{64} << 20) + 1), 0);
  std::string deep = std::string(50000, '[') + std::string(50000, ']');
  s.sb.work.write("deep.json", "{\"a\":" + deep + "}");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string err;
  } cases[] = {
      {"file above 64 MB",
       {"apps", "create", "@big.json"},
       std::nullopt,
       "big.json: the request body is larger than 64 MB\n"},
      {"standard input above 64 MB",
       {"apps", "create", "-"},
       "{\"a\":\"" + std::string(size_t{64} << 20, 'x') + "\"}",
       "standard input: the request body is larger than 64 MB\n"},
      {"deep file",
       {"apps", "create", "@deep.json"},
       std::nullopt,
       "parse JSON body: nested deeper than 1000 levels\n"},
      {"deep standard input",
       {"api", "POST", "/api/v1/apps", "-"},
       "{\"a\":" + deep + "}",
       "parse JSON body: nested deeper than 1000 levels\n"},
  };
  for (const auto& c : cases) {
    RunResult r = s.sb.run(c.args, {.input = c.input});
    EXPECT_EQ(r.signal, 0) << c.name;
    EXPECT_EQ(r.exitCode, 1) << c.name << r.err;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  EXPECT_TRUE(s.fake.requests().empty());

  // Exactly at the limit a body is sent.
  std::string limit = "{\"a\":\"" + std::string((size_t{64} << 20) - 8, 'x') + "\"}";
  ASSERT_EQ(limit.size(), size_t{64} << 20);
  RunResult ok = s.sb.run({"apps", "create", "-"}, {.input = limit});
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  ASSERT_EQ(s.fake.requests().size(), 1u);
  EXPECT_EQ(s.fake.requests()[0].body.size(), limit.size());
}

}  // namespace
}  // namespace vorlik::test
