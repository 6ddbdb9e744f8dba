/*
 * Checks the command-line runner for API resources. It covers turning key=value arguments, a JSON
 * file or stdin into a request body, each resource's help screen, the verbs a resource refuses
 * before any request, and the method and path each verb or action maps to. It also covers the
 * confirmation before delete and the raw api command. FakeEnv records requests and returns canned
 * replies, and its out stream captures what the user would see.
 */
#include "resources/runner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string_view>

#include "core/exit_codes.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"

namespace vorlik::test {
namespace {

// A FakeEnv with a configuration in force, so no first-use questions.
struct Signed : FakeEnv {
  Signed() {
    env.configInForce = GlobalConfig{"http://cp.test/", "tok", ""};
    env.options.projectOverride = "proj_1";
  }
};

// Text that parses as a boolean, null, integer, array or object becomes that JSON value; anything
// else becomes a string. Integers accept a sign and leading zeros (007 gives 7), but only up to
// the int64 maximum, so one more stays a string, as do decimals, exponents, hex, a lone sign and
// malformed JSON. Encoded objects list their keys in sorted order.
TEST(Coerce, TextToJsonValues) {
  struct Case {
    const char* text;
    const char* json;
  } cases[] = {
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"8080", "8080"},
      {"007", "7"},
      {"+5", "5"},
      {"-12", "-12"},
      {"1.5", "\"1.5\""},
      {"1e3", "\"1e3\""},
      {"0x10", "\"0x10\""},
      {"", "\"\""},
      {"[1,2]", "[1,2]"},
      {"{bad", "\"{bad\""},
      {"{\"b\":1,\"a\":2}", "{\"a\":2,\"b\":1}"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "\"9223372036854775808\""},
      {"-", "\"-\""},
      {"+", "\"+\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeJson(coerce(c.text)), c.json) << c.text;
  }
}

// Only the first dot splits a key, so a.b.c=1 nests b.c under a, and a leading dot keeps the key
// whole; only the first = splits key from value. A later field wins: n=2 replaces n=1, a.b turns a
// scalar a into an object, and a nested field merges into an object given as JSON.
TEST(ParseFields, KeyValueArguments) {
  struct Case {
    std::vector<std::string> args;
    const char* json;
  } cases[] = {
      {{}, "{}"},
      {{"name=web", "port=8080", "env.A=1", "env.B=true"},
       R"({"env":{"A":1,"B":true},"name":"web","port":8080})"},
      {{"a.b.c=1"}, R"({"a":{"b.c":1}})"},
      {{".x=1"}, R"({".x":1})"},
      {{"a=1", "a.b=2"}, R"({"a":{"b":2}})"},
      {{"a={\"k\":1}", "a.j=2"}, R"({"a":{"j":2,"k":1}})"},
      {{"n=1", "n=2"}, R"({"n":2})"},
      {{"v=a=b"}, R"({"v":"a=b"})"},
  };
  for (const auto& c : cases) {
    FakeEnv f;
    auto got = parseFields(f.env, c.args);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(encodeJson(*got), c.json);
  }
}

// A key is required before the =. A lone - is refused when other fields come before it, and @
// names a file whose open error is reported with the path, left empty when none was given.
TEST(ParseFields, Refusals) {
  struct Case {
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {{"=x"}, "expected key=value, got \"=x\""},
      {{"x"}, "expected key=value, got \"x\""},
      {{"a=1", "-"}, "expected key=value, got \"-\""},
      {{"@"}, "open : no such file or directory"},
      {{"@/nonexistent/body.json"}, "open /nonexistent/body.json: no such file or directory"},
  };
  for (const auto& c : cases) {
    FakeEnv f;
    auto got = parseFields(f.env, c.args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.text);
  }
}

// A body from stdin or a file must be a JSON object; an array or a truncated document fails with a
// message starting with parse JSON body.
TEST(ParseFields, BodyFromStdinAndFile) {
  FakeEnv f;
  f.input(R"({"name":"web","n":[1]})");
  auto got = parseFields(f.env, std::vector<std::string>{"-"});
  ASSERT_TRUE(got);
  EXPECT_EQ(encodeJson(*got), R"({"n":[1],"name":"web"})");

  f.input("[1,2]");
  auto notObject = parseFields(f.env, std::vector<std::string>{"-"});
  ASSERT_FALSE(notObject);
  EXPECT_TRUE(notObject.error().text().starts_with("parse JSON body: "))
      << notObject.error().text();

  // A folder of this test's own: parallel runs never share the file.
  TempDir tmp;
  std::string path = tmp.path() + "/body.json";
  std::ofstream(path) << "{\"a\": ";
  auto broken = parseFields(f.env, std::vector<std::string>{"@" + path});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("parse JSON body: "));
}

// The help screen of the apps kind, as people read it.
constexpr const char* kAppsHelp =
    "vorlik apps — /api/v1/apps\n"
    "\n"
    "  list                       List every apps\n"
    "  get ID                     Show one\n"
    "  create key=value…          Create (or @body.json, or - for stdin)\n"
    "  update ID key=value…       Change fields\n"
    "  delete ID                 Remove it (asks first)\n"
    "  deploy ID                  Roll out the current spec\n"
    "  restart ID                 Restart the pods\n"
    "  status ID                  Replica readiness\n"
    "  logs ID                    Container logs\n"
    "  build-log ID               Build output\n"
    "  pods ID                    Pods backing this app\n"
    "  events ID                  Kubernetes events\n"
    "  metrics ID                 CPU / memory / network\n"
    "  deployments ID             Deployment history\n"
    "  url ID                     Public URL and internal endpoint\n"
    "  audit ID                   Who changed what\n"
    "  secrets ID                 Set a secret (KEY=value)\n";

// The screens are compared byte for byte, padding included, so any change to a resource's verbs,
// actions or descriptions shows up here.
TEST(ResourceHelp, ExactScreens) {
  EXPECT_EQ(resourceHelp(*findResource("buckets")),
            "vorlik buckets — /api/v1/storage/buckets\n\n"
            "  list                       List every buckets\n"
            "  create key=value…          Create (or @body.json, or - for stdin)\n"
            "  delete NAME               Remove it (asks first)\n"
            "  objects NAME               List objects in the bucket\n");
  EXPECT_EQ(resourceHelp(*findResource("apps")), kAppsHelp);
}

// Every refusal here comes from the resource table and the arguments alone: a verb the resource
// lacks, a missing ID or NAME that the usage line names, or a malformed field. The empty request
// list proves nothing was sent.
TEST(RunResource, VerbRefusalsBeforeAnyRequest) {
  struct Case {
    const char* row;
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {"regions", {"get", "x"}, "regions has no get; try `vorlik regions list`"},
      {"cronjobs", {"list"}, "cronjobs cannot be listed"},
      {"audit", {"delete", "x"}, "audit cannot be deleted"},
      {"regions", {"create"}, "regions cannot be created"},
      {"volumes", {"update", "x"}, "volumes cannot be updated"},
      {"apps", {"get"}, "usage: vorlik apps get ID"},
      {"buckets", {"delete"}, "usage: vorlik buckets delete NAME"},
      {"apps", {"update"}, "usage: vorlik apps update ID key=value…"},
      {"apps", {"restart"}, "usage: vorlik apps restart ID"},
      {"apps", {"create", "bad"}, "expected key=value, got \"bad\""},
  };
  for (const auto& c : cases) {
    Signed f;
    auto err = runResource(f.env, c.args, *findResource(c.row));
    ASSERT_TRUE(err.has_value()) << c.text;
    EXPECT_EQ(err->text(), c.text);
    EXPECT_TRUE(f.http.requests.empty());
  }
}

TEST(RunResource, UnknownVerbPrintsHelpThenFails) {
  Signed f;
  auto err = runResource(f.env, std::vector<std::string>{"frob"}, *findResource("apps"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "unknown apps command: frob");
  EXPECT_EQ(f.out.str(), kAppsHelp);
}

// Verbs have aliases (ls, show, new, set), extra arguments after the ID are ignored, and restart
// sends no body even when given fields. A create or trigger with no fields sends {}, an action can
// map to its own path segment (url to ingress-url), and the ID is percent-encoded into the path.
TEST(RunResource, RequestsForEachVerb) {
  struct Case {
    const char* row;
    std::vector<std::string> args;
    const char* method;
    const char* path;
    std::optional<std::string> body;
  } cases[] = {
      {"apps", {"ls", "extra"}, "GET", "/api/v1/apps", std::nullopt},
      {"droplets", {"show", "d1", "x"}, "GET", "/api/v1/droplets/d1", std::nullopt},
      {"apps", {"new"}, "POST", "/api/v1/apps", "{}"},
      {"apps", {"set", "a1", "port=80"}, "PATCH", "/api/v1/apps/a1", R"({"port":80})"},
      {"apps", {"restart", "a1", "k=v"}, "POST", "/api/v1/apps/a1/restart", std::nullopt},
      {"apps", {"url", "a1"}, "GET", "/api/v1/apps/a1/ingress-url", std::nullopt},
      {"droplets",
       {"snapshot", "d1", "name=nightly"},
       "POST",
       "/api/v1/droplets/d1/snapshots",
       R"({"name":"nightly"})"},
      {"pipelines", {"trigger", "p 1"}, "POST", "/api/v1/pipelines/p%201/runs", "{}"},
  };
  for (const auto& c : cases) {
    Signed f;
    f.http.reply(c.method, c.path, 200, "{}");
    auto err = runResource(f.env, c.args, *findResource(c.row));
    ASSERT_FALSE(err) << err->text();
    ASSERT_EQ(f.http.requests.size(), 1u);
    const HttpRequest& r = f.http.requests[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.url, std::string("http://cp.test") + c.path);
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

// verbCall and actionCall only describe the request; takesFields says whether key=value arguments
// become its body. The ID is percent-encoded, slash included, so a/1 cannot add a path segment,
// and an empty ID, . or .. is refused. List ignores the ID it is given.
TEST(ResourceCalls, EachVerbAndActionNamesItsRequest) {
  const Resource& apps = *findResource("apps");
  const Resource& droplets = *findResource("droplets");
  auto action = [](const Resource& r, std::string_view name) -> const Action& {
    for (const Action& a : r.actions) {
      if (a.name == name) {
        return a;
      }
    }
    throw std::runtime_error("no action " + std::string(name));
  };
  struct Case {
    Result<ResourceCall> got;
    const char* method;
    const char* path;
    bool takesFields;
  } cases[] = {
      {verbCall(apps, Verb::List, "ignored"), "GET", "/api/v1/apps", false},
      {verbCall(apps, Verb::Create, ""), "POST", "/api/v1/apps", true},
      {verbCall(apps, Verb::Get, "a/1"), "GET", "/api/v1/apps/a%2F1", false},
      {verbCall(apps, Verb::Update, "a1"), "PATCH", "/api/v1/apps/a1", true},
      {verbCall(apps, Verb::Delete, "a1"), "DELETE", "/api/v1/apps/a1", false},
      {actionCall(apps, action(apps, "restart"), "a1"), "POST", "/api/v1/apps/a1/restart", false},
      {actionCall(droplets, action(droplets, "snapshot"), "d1"), "POST",
       "/api/v1/droplets/d1/snapshots", true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.got) << c.path << ": " << c.got.error().text();
    EXPECT_EQ(c.got->method, c.method) << c.path;
    EXPECT_EQ(c.got->path, c.path);
    EXPECT_EQ(c.got->takesFields, c.takesFields) << c.path;
  }
  for (const char* bad : {"", "..", "."}) {
    EXPECT_FALSE(verbCall(apps, Verb::Delete, bad)) << bad;
    EXPECT_FALSE(actionCall(apps, action(apps, "restart"), bad)) << bad;
  }
}

// Delete needs a yes. assumeYes skips the prompt and prints Deleted followed by the ID after a
// 204, and an answer of n at the prompt prints Aborted. The last run, with neither, prints only
// Aborted without asking. Neither aborted run sends a request or returns an error.
TEST(RunResource, DeleteAsksAndReports) {
  Signed yes;
  yes.env.options.assumeYes = true;
  yes.http.reply("DELETE", "/api/v1/ssh-keys/k1", 204, "");
  ASSERT_FALSE(runResource(yes.env, std::vector<std::string>{"rm", "k1"}, *findResource("ssh")));
  EXPECT_EQ(yes.out.str(), "Deleted k1\n");

  FakeEnv tty(false, true);
  tty.env.configInForce = GlobalConfig{"http://cp.test", "", ""};
  tty.env.options.projectOverride = "p";
  tty.input("n\n");
  ASSERT_FALSE(
      runResource(tty.env, std::vector<std::string>{"delete", "k1"}, *findResource("ssh-keys")));
  EXPECT_EQ(tty.out.str(), "Delete ssh-key k1? [y/N]: Aborted.\n");
  EXPECT_TRUE(tty.http.requests.empty());

  Signed piped;
  ASSERT_FALSE(
      runResource(piped.env, std::vector<std::string>{"destroy", "a1"}, *findResource("apps")));
  EXPECT_EQ(piped.out.str(), "Aborted.\n");
  EXPECT_TRUE(piped.http.requests.empty());
}

// A 404 becomes an error naming the method, the path and the status text, with exit code 1 and
// nothing printed to out.
TEST(RunResource, ErrorAnswerNamesMethodAndPath) {
  Signed f;
  f.http.reply("DELETE", "/api/v1/apps/a1", 404, "");
  f.env.options.assumeYes = true;
  auto err = runResource(f.env, std::vector<std::string>{"delete", "a1"}, *findResource("apps"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "DELETE /api/v1/apps/a1: Not Found");
  EXPECT_EQ(exitCodeFor(err), 1);
  EXPECT_EQ(f.out.str(), "");
}

// With fewer than two arguments, the usage and an example go to out and an error is returned. The
// method is upper-cased and any method name passes through, a path gets a leading slash if it
// lacks one, and fields become the body. JSON answers are printed indented, other answers as they
// are, each followed by a newline.
TEST(RunRawAPI, UsageAndRequests) {
  Signed f;
  auto err = runRawAPI(f.env, std::vector<std::string>{"GET"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "method and path required");
  EXPECT_EQ(f.out.str(),
            "Usage: vorlik api METHOD PATH [key=value… | @body.json | -]\n"
            "Example: vorlik api GET /api/v1/dashboard/stats\n");

  Signed g;
  g.http.reply("GET", "/health", 200, "ok");
  g.http.reply("PURGE", "/x", 200, R"({"a":1})");
  ASSERT_FALSE(runRawAPI(g.env, std::vector<std::string>{"get", "health"}));
  ASSERT_FALSE(runRawAPI(g.env, std::vector<std::string>{"purge", "/x", "a=1"}));
  ASSERT_EQ(g.http.requests.size(), 2u);
  EXPECT_EQ(g.http.requests[0].method, "GET");
  EXPECT_EQ(g.http.requests[0].body, std::nullopt);
  EXPECT_EQ(g.http.requests[1].method, "PURGE");
  EXPECT_EQ(g.http.requests[1].body, R"({"a":1})");
  EXPECT_EQ(g.out.str(), "ok\n{\n  \"a\": 1\n}\n");
}

}  // namespace
}  // namespace vorlik::test
