/*
 * Tests the control-plane client: how an error answer becomes one readable line, and how requests
 * get their URL and headers. It also covers how the identity, app, default-project, ingress and
 * env records decode, and how resolveProject picks a project. Each test builds a FakeEnv whose
 * HTTP double answers only scripted method-and-path pairs and records every request, so tests
 * assert both the result and what was sent. ResolveProject tests give each test its own HOME under
 * the test temp directory and read the saved config file back afterwards.
 */
#include "core/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "core/exit_codes.h"
#include "support/fake_env.h"
#include "util/fs.h"

namespace vorlik::test {
namespace {

// Returns the first header whose name matches exactly, case included, or nullptr when none does.
const std::string* header(const HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) {
      return &v;
    }
  }
  return nullptr;
}

// The readable line of an error answer: its message, else the answer itself on one line while it
// is short, else the status's name.
TEST(ApiError, ReadableLine) {
  struct Case {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {R"({"error":"bad name","code":"E42"})", 400, "bad name (E42)"},
      {R"({"message":"gone away"})", 410, "gone away"},
      {R"({"error":"","message":"m"})", 400, "m"},
      {R"({"error":5})", 500, R"({"error":5})"},
      {"", 404, "Not Found"},
      {std::string(400, 'x'), 400, "Bad Request"},
      {std::string(399, 'x'), 400, std::string(399, 'x')},
      {"  short text \n", 502, "short text"},
      {"", 599, ""},
      // Answers of several lines (proxy pages, messages with line breaks) end up on one line.
      // A short page is quoted as the answer, joined onto one line.
      {"<html><head><title>502 Bad Gateway</title></head>\n<body>nginx</body>\n</html>", 502,
       "<html><head><title>502 Bad Gateway</title></head> <body>nginx</body> </html>"},
      {"<HTML><TITLE>\n  Access\n denied </TITLE></HTML>", 403,
       "<HTML><TITLE> Access denied </TITLE></HTML>"},
      {"<html>\n<body>no title</body>\n</html>", 503, "<html> <body>no title</body> </html>"},
      // A page under a status without a name is quoted the same way.
      {"<html>\n;;;{\"error\":\"ap", 535, "<html> ;;;{\"error\":\"ap"},
      // A long page is named by the status, as any long answer.
      {"<html><title>502</title>" + std::string(400, 'x') + "</html>", 502, "Bad Gateway"},
      {"one  line\tkept", 500, "one  line\tkept"},
      {"first line\r\n\tsecond line\n", 500, "first line second line"},
      {R"({"error":"bad\nname","code":"E\r\n1"})", 400, "bad name (E 1)"},
  };
  // Error plus code gives "error (code)", an empty error falls back to message, and a non-string
  // error quotes the body. A 399-character body is quoted, while 400 gives the status name. Outer
  // whitespace is trimmed, and a line break with the whitespace around it becomes one space, while
  // tabs and double spaces inside a line stay. An unnamed status such as 599 with an empty body
  // gives an empty line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(apiError(c.body, c.status), c.want);
  }
}

// A URL in configInForce is joined to the path as given, double slash included. An empty token,
// project or body each leave out their header.
TEST(ApiRequest, UrlHeadersAndContentType) {
  FakeEnv f;
  f.env.configInForce = GlobalConfig{"http://cp.test//", "", ""};
  auto r = apiRequest(f.env, ProjectConfig{}, "GET", "/api/v1/apps", std::nullopt);
  ASSERT_FALSE(r);  // nothing scripted: the request itself is what we look at
  ASSERT_EQ(f.http.requests.size(), 1u);
  EXPECT_EQ(f.http.requests[0].url, "http://cp.test//api/v1/apps");
  EXPECT_EQ(header(f.http.requests[0], "Authorization"), nullptr);
  EXPECT_EQ(header(f.http.requests[0], "X-Project-ID"), nullptr);
  EXPECT_EQ(header(f.http.requests[0], "Content-Type"), nullptr);

  f.env.configInForce = GlobalConfig{"", "t0k", ""};
  (void)apiRequest(f.env, ProjectConfig{"proj_1", "", ""}, "POST", "/x", std::string("{}"));
  // Index 1 because the earlier request is still recorded in the same FakeEnv.
  const HttpRequest& p = f.http.requests[1];
  EXPECT_EQ(p.url, "http://localhost:8080/x");
  EXPECT_EQ(*header(p, "Authorization"), "Bearer t0k");
  EXPECT_EQ(*header(p, "X-Project-ID"), "proj_1");
  EXPECT_EQ(*header(p, "Content-Type"), "application/json");
}

// identify maps 403 to the errNotSignedIn sentinel and a transport failure to exit code 3 with a
// "control plane unreachable: " prefix. Other error statuses give the body's message with exit
// code 1, and a wrongly typed member gives an error. Unknown members such as extra are ignored.
TEST(Identify, SentinelsAndDecoding) {
  FakeEnv refused;
  refused.env.configInForce = GlobalConfig{"http://cp.test", "t", "p"};
  refused.http.reply("GET", "/api/v1/auth/me", 403, "{}");
  auto r = identify(refused.env);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errNotSignedIn));
  EXPECT_EQ(r.error().text(), "not signed in");

  FakeEnv down;
  down.env.configInForce = GlobalConfig{"http://cp.test", "t", "p"};
  down.http.failAll("Get \"http://cp.test/api/v1/auth/me\": connection refused");
  auto d = identify(down.env);
  ASSERT_FALSE(d);
  EXPECT_EQ(exitCodeFor(d.error()), 3);
  EXPECT_TRUE(d.error().text().starts_with("control plane unreachable: Get "));

  FakeEnv ok;
  ok.env.configInForce = GlobalConfig{"http://cp.test", "t", "p"};
  ok.http.reply("GET", "/api/v1/auth/me", 200,
                R"({"id":"u","email":"a@b.c","project_id":"","default_project_id":"proj_d",
                    "project_scoped":false,"extra":[1]})");
  auto w = identify(ok.env);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(w->Email, "a@b.c");
  // project() gives default_project_id while ProjectID is empty, and ProjectID once it is set.
  EXPECT_EQ(w->project(), "proj_d");
  w->ProjectID = "proj_t";
  EXPECT_EQ(w->project(), "proj_t");

  FakeEnv bad;
  bad.env.configInForce = GlobalConfig{"http://cp.test", "t", "p"};
  bad.http.reply("GET", "/api/v1/auth/me", 500, R"({"error":"db down"})");
  auto b = identify(bad.env);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "db down");
  EXPECT_EQ(exitCodeFor(b.error()), 1);

  FakeEnv shape;
  shape.env.configInForce = GlobalConfig{"http://cp.test", "t", "p"};
  shape.http.reply("GET", "/api/v1/auth/me", 200, R"({"email":7})");
  EXPECT_FALSE(identify(shape.env));
}

// A non-2xx answer becomes "METHOD path: message", and fetchApp writes nothing to the terminal.
TEST(FetchApp, DecodesRecord) {
  FakeEnv f;
  f.env.configInForce = GlobalConfig{"http://cp.test", "t", "p"};
  f.http.reply("GET", "/api/v1/apps/app_1", 200,
               R"({"id":"app_1","name":"web","env":{"A":"1"},"port":3000,"replicas":2})");
  f.http.reply("GET", "/api/v1/apps/app_2", 404, R"({"error":"no such app"})");
  auto a = fetchApp(f.env, "app_1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Port, 3000);
  EXPECT_EQ(a->Env.at("A"), "1");
  auto missing = fetchApp(f.env, "app_2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "GET /api/v1/apps/app_2: no such app");
  EXPECT_TRUE(f.out.str().empty());
}

// An empty optional means the request failed (the 500 case), while an empty string means it
// succeeded with no usable project. The top-level default wins and, when empty, the nested user
// one is used. A wrongly typed member anywhere gives an empty string, even user as a string beside
// a valid top-level id.
TEST(FetchDefaultProject, TheAccountsDefaultThenTheNestedOneFromTheIdentityRecord) {
  struct Case {
    int status;
    const char* body;
    std::optional<std::string> want;
  } cases[] = {
      {200, R"({"default_project_id":"proj_a","user":{"default_project_id":"proj_u"}})", "proj_a"},
      {200, R"({"default_project_id":"","user":{"default_project_id":"proj_u"}})", "proj_u"},
      {200, R"({"user":null})", ""},
      {200, R"({"user":"ada","default_project_id":"proj_a"})", ""},
      {200, R"({"default_project_id":7})", ""},
      {200, "not json", ""},
      {500, R"({"default_project_id":"proj_a"})", std::nullopt},
  };
  for (const Case& c : cases) {
    FakeEnv f;
    f.env.configInForce = GlobalConfig{"http://cp.test", "t", ""};
    f.http.reply("GET", "/api/v1/auth/me", c.status, c.body);
    EXPECT_EQ(fetchDefaultProject(f.env), c.want) << c.body;
  }
}

// A missing url reads as empty while the endpoint is kept. A wrongly typed member, a non-object or
// an empty body leaves both members empty.
TEST(DecodeIngressURL, BothMembersOrNeither) {
  const std::pair<const char*, IngressUrl> cases[] = {
      {R"({"url":"https://web.test","internal_endpoint":"web:80"})",
       {.url = "https://web.test", .internalEndpoint = "web:80"}},
      {R"({"internal_endpoint":"web:80","extra":1})", {.url = "", .internalEndpoint = "web:80"}},
      {R"({"url":"https://web.test","internal_endpoint":5})", {}},
      {R"(["https://web.test"])", {}},
      {"", {}},
  };
  for (const auto& [body, want] : cases) {
    IngressUrl got = decodeIngressURL(body);
    EXPECT_EQ(std::tie(got.url, got.internalEndpoint), std::tie(want.url, want.internalEndpoint))
        << body;
  }
}

// Null env values read as empty strings. A null or absent env gives no map from decodeEnvMember
// and an empty Env on the app. A non-string value or a non-object env fails both decoders with the
// same message.
TEST(DecodeEnvMember, NullValuesReadAsEmptyAndTheAppRecordAgrees) {
  using Vars = std::map<std::string, std::string>;
  struct Case {
    const char* record;
    std::optional<Vars> want;  // none: no env
    bool fails;
  } cases[] = {
      {R"({"env":{"A":null,"B":"x"}})", Vars{{"A", ""}, {"B", "x"}}, false},
      {R"({"env":{}})", Vars{}, false},
      {R"({"env":null})", std::nullopt, false},
      {R"({"id":"app_1"})", std::nullopt, false},
      {R"({"env":{"A":1}})", std::nullopt, true},
      {R"({"env":["A"]})", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    auto env = decodeEnvMember(Json::parse(c.record));
    auto app = decodeRemoteApp(c.record);
    ASSERT_EQ(env.has_value(), !c.fails);
    ASSERT_EQ(app.has_value(), !c.fails);
    if (c.fails) {
      EXPECT_EQ(app.error().text(), env.error().text());
      continue;
    }
    EXPECT_EQ(*env, c.want);
    EXPECT_EQ(app->Env, c.want.value_or(Vars{}));
  }
}

class ResolveProject : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::filesystem::path(::testing::TempDir()) /
           ("home-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(home / ".vorlik");
    f.vars["HOME"] = home.string();
  }
  void TearDown() override { std::filesystem::remove_all(home); }
  std::string configText() { return *readFile((home / ".vorlik" / "config").string()); }

  static inline int counter = 0;
  std::filesystem::path home;
  FakeEnv f;
};

// A project override is returned without any identity request and without rewriting the config.
TEST_F(ResolveProject, OverrideWinsWithoutTouchingTheFile) {
  ASSERT_FALSE(writeFileAtomic((home / ".vorlik/config").string(),
                               R"({"api_url":"http://cp.test","token":"t"})", 0600));
  f.env.options.projectOverride = "proj_cli";
  EXPECT_EQ(resolveProject(f.env), "proj_cli");
  EXPECT_TRUE(f.http.requests.empty());
  EXPECT_EQ(configText(), R"({"api_url":"http://cp.test","token":"t"})");
}

TEST_F(ResolveProject, MachineDefaultThenAccountDefaultSavedWithoutEnvCredentials) {
  ASSERT_FALSE(writeFileAtomic((home / ".vorlik/config").string(),
                               "{\n  \"api_url\": \"http://cp.test\",\n  \"token\": \"saved\"\n}",
                               0600));
  // Environment credentials are used for the identity request: the URL loses its trailing slash
  // and no X-Project-ID is sent. Only the found project is written to the file, next to the saved
  // URL and token.
  f.vars["VORLIK_API_TOKEN"] = "ci-secret";
  f.vars["VORLIK_API_URL"] = "http://ci.test/";
  f.http.reply("GET", "/api/v1/auth/me", 200,
               R"({"default_project_id":"","user":{"default_project_id":"proj_u"}})");
  EXPECT_EQ(resolveProject(f.env), "proj_u");
  ASSERT_EQ(f.http.requests.size(), 1u);
  EXPECT_EQ(f.http.requests[0].url, "http://ci.test/api/v1/auth/me");
  EXPECT_EQ(header(f.http.requests[0], "X-Project-ID"), nullptr);
  EXPECT_EQ(configText(),
            "{\n  \"api_url\": \"http://cp.test\",\n  \"token\": \"saved\",\n  \"project_id\": "
            "\"proj_u\"\n}");
  // Cached: no second request.
  EXPECT_EQ(resolveProject(f.env), "proj_u");
  EXPECT_EQ(f.http.requests.size(), 1u);

  // A fresh FakeEnv with the same HOME reads the saved project from the file, so no request is
  // needed.
  FakeEnv again;
  again.vars["HOME"] = home.string();
  EXPECT_EQ(resolveProject(again.env), "proj_u");
  EXPECT_TRUE(again.http.requests.empty());
}

TEST_F(ResolveProject, TheLinkInTheEnvsWorkingDirectoryComesFirst) {
  ASSERT_FALSE(writeFileAtomic((home / ".vorlik/config").string(),
                               R"({"api_url":"http://cp.test","token":"t","project_id":"proj_m"})",
                               0600));
  std::filesystem::create_directories(home / "site" / ".vorlik");
  ASSERT_FALSE(writeFileAtomic((home / "site/.vorlik/config.json").string(),
                               R"({"project_id":"proj_link"})", 0644));
  // A .vorlik/config.json in the working directory beats the machine default. From HOME itself it
  // is not found, so proj_m is used, with no requests either way.
  f.cwd = (home / "site").string();
  EXPECT_EQ(resolveProject(f.env), "proj_link");

  FakeEnv elsewhere;
  elsewhere.vars["HOME"] = home.string();
  elsewhere.cwd = home.string();
  EXPECT_EQ(resolveProject(elsewhere.env), "proj_m");
  EXPECT_TRUE(f.http.requests.empty());
  EXPECT_TRUE(elsewhere.http.requests.empty());
}

// A 401 or an unparsable identity gives an empty project. Nothing is saved after the 401, so the
// second env asks again.
TEST_F(ResolveProject, FailedIdentityGivesNoProject) {
  ASSERT_FALSE(writeFileAtomic((home / ".vorlik/config").string(),
                               R"({"api_url":"http://cp.test","token":"t"})", 0600));
  f.http.reply("GET", "/api/v1/auth/me", 401, "");
  EXPECT_EQ(resolveProject(f.env), "");
  FakeEnv garbage;
  garbage.vars["HOME"] = home.string();
  garbage.http.reply("GET", "/api/v1/auth/me", 200, "<html>");
  EXPECT_EQ(resolveProject(garbage.env), "");
}

}  // namespace
}  // namespace vorlik::test
