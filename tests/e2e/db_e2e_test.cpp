// `vorlik db add` and `vorlik db env` end to end, and `db` reaching the generic commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_control_plane.h"
#include "support/run_vorlik.h"
#include "support/signed_in.h"

namespace vorlik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kEnvHeading = "\n# Add these to your .env (or copy-paste):\n\n";
constexpr const char* kLink = R"({"project_id":"proj_link","app_id":"app_1","name":"My Shop"})";

struct Databases : ::testing::Test {
  SignedIn s;
  Databases() { s.sb.work.write(".vorlik/config.json", kLink); }
};

TEST_F(Databases, AddCreatesNamedAfterTheAppAndPrintsEscapedSettings) {
  // No project in the link: "default" goes in the body and the header.
  const std::string link = R"({"app_id":"app_1","name":"My Shop"})";
  s.sb.work.write(".vorlik/config.json", link);
  s.fake.route("POST", "/api/v1/databases", {Reply{201, R"({"id":"db_7","status":"creating"})"}});
  s.fake.route("GET", "/api/v1/databases/db_7/credentials",
               {Reply{200, R"({"host":"pg.internal","port":5432,"user":"shop@x",)"
                           R"("password":"p@ss:w/rd%","database":"shop","uri":"",)"
                           R"("uri_read_only":"postgresql://ro@pg.internal/shop"})"}});
  RunResult r = s.sb.run({"db", "add"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, std::string("Created database db_7 (my-shop-db)\nFetching credentials…\n") +
                       kEnvHeading +
                       "DATABASE_URL=postgresql://shop%40x:p%40ss%3Aw%2Frd%25@pg.internal:5432/"
                       "shop\n"
                       "DATABASE_URL_READ_ONLY=postgresql://ro@pg.internal/shop\n"
                       "DB_HOST=pg.internal\nDB_PORT=5432\nDB_USER=shop@x\n"
                       "DB_PASSWORD=p@ss:w/rd%\nDB_NAME=shop\n\n");
  auto sent = s.fake.requestsTo("POST", "/api/v1/databases");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"db_type":"postgresql","name":"my-shop-db","plan_id":"","pooler_enabled":false,)"
            R"("project_id":"default","region":"","replicas":1,"storage_gb":10,"version":"",)"
            R"("workload_type":"dev"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("X-Project-ID"), "default");
  auto creds = s.fake.requestsTo("GET", "/api/v1/databases/db_7/credentials");
  ASSERT_EQ(creds.size(), 1u);
  EXPECT_EQ(creds[0].header("X-Project-ID"), "default");
  EXPECT_EQ(s.sb.work.read(".vorlik/config.json"), link);
}

TEST_F(Databases, AddWorkloadAndStorageOptions) {
  s.fake.route("POST", "/api/v1/databases", {Reply{200, R"({"id":"db_1"})"}});
  s.fake.route("GET", "/api/v1/databases/db_1/credentials", {Reply{200, R"({"uri":"u"})"}});
  RunResult r = s.sb.run({"db", "add", "-workload", " production ", "--storage=250"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, std::string("Created database db_1 (my-shop-db)\nFetching credentials…\n") +
                       kEnvHeading + "DATABASE_URL=u\n\n");
  r = s.sb.run({"db", "add", "-storage", "501", "-workload="});
  ASSERT_EQ(r.exitCode, 0) << r;
  auto sent = s.fake.requestsTo("POST", "/api/v1/databases");
  ASSERT_EQ(sent.size(), 2u);
  Json prod = sent[0].jsonBody();
  EXPECT_EQ(prod["workload_type"], "production");
  EXPECT_EQ(prod["replicas"], 3);
  EXPECT_EQ(prod["pooler_enabled"], true);
  EXPECT_EQ(prod["storage_gb"], 250);
  EXPECT_EQ(prod["project_id"], "proj_link");
  EXPECT_EQ(sent[0].header("X-Project-ID"), "proj_link");
  Json dev = sent[1].jsonBody();
  EXPECT_EQ(dev["workload_type"], "dev");
  EXPECT_EQ(dev["storage_gb"], 10);
}

TEST_F(Databases, AddFailures) {
  struct Case {
    std::vector<std::string> args;
    std::vector<Reply> create;
    int exit;
    std::string err;
  } cases[] = {
      {{"db", "add", "-workload", "prod"}, {}, 1, "workload must be dev or production\n"},
      {{"db", "add"}, {Reply{500, "  boom \n"}}, 1, "create database failed: boom\n"},
      {{"db", "add"},
       {Reply{202, R"({"id":"db_1"})"}},
       1,
       "create database failed: {\"id\":\"db_1\"}\n"},
      {{"db", "add"}, {Reply{201, R"({"id":""})"}}, 1, "API did not return database id\n"},
      {{"db", "add"}, {Reply{201, "{}"}}, 1, "API did not return database id\n"},
  };
  for (const auto& c : cases) {
    s.fake.clearRequests();
    if (!c.create.empty()) {
      s.fake.route("POST", "/api/v1/databases", c.create);
    }
    RunResult r = s.sb.run(c.args);
    EXPECT_EQ(r.exitCode, c.exit) << r;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(s.fake.requests().size(), c.create.size());
  }

  s.fake.route("POST", "/api/v1/databases", {Reply{201, R"({"id":5})"}});
  RunResult undecodable = s.sb.run({"db", "add"});
  EXPECT_EQ(undecodable.exitCode, 1);
  EXPECT_THAT(undecodable.err, StartsWith("parse response: "));
  s.fake.route("POST", "/api/v1/databases", {Reply::noAnswer()});
  RunResult cut = s.sb.run({"db", "add"});
  EXPECT_EQ(cut.exitCode, 1);
  EXPECT_THAT(cut.err, StartsWith("create database: "));

  // The db add flag set has no -project flag.
  s.fake.clearRequests();
  RunResult project = s.sb.run({"db", "add", "-project", "p2"});
  EXPECT_EQ(project.exitCode, 2) << project;
  EXPECT_THAT(project.err,
              StartsWith("flag provided but not defined: -project\nUsage of db add:\n"));
  EXPECT_THAT(project.err, HasSubstr("Workload type: dev or production"));
  EXPECT_THAT(s.fake.requests(), IsEmpty());

  RunResult unreachable =
      s.sb.run({"db", "add"},
               {.env = {{"VORLIK_API_URL",
                         "http://127.0.0.1:" + std::to_string(FakeControlPlane::unusedPort())}}});
  EXPECT_EQ(unreachable.exitCode, 1);
  EXPECT_THAT(unreachable.err, StartsWith("create database: "));

  s.sb.work.write("bare/.vorlik/config.json", R"({"name":"x"})");
  s.sb.work.write("broken/.vorlik/config.json", "{");
  for (const char* verb : {"add", "env"}) {
    RunResult none = s.sb.run({"db", verb}, {.cwd = "bare"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.err, "no app in this directory; run 'vorlik deploy' first\n");
    RunResult broken = s.sb.run({"db", verb}, {.cwd = "broken"});
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_NE(broken.err, "");
  }
}

TEST_F(Databases, EnvFindsTheFirstDatabaseWithTheSlug) {
  s.fake.route(
      "GET", "/api/v1/databases",
      {Reply{200, R"({"databases":[{"id":"db_other","slug":"shop-db"},)"
                  R"({"id":"db_1","slug":"my-shop-db"},{"id":"db_2","slug":"my-shop-db"}]})"}});
  struct Case {
    const char* credentials;
    std::string lines;
  } cases[] = {
      {R"({"host":"h","port":5432,"user":"u","password":"p","database":"d"})",
       "DATABASE_URL=postgresql://u:p@h:5432/d\nDB_HOST=h\nDB_PORT=5432\nDB_USER=u\n"
       "DB_PASSWORD=p\nDB_NAME=d\n"},
      {R"({"host":"h","port":0,"user":"u","password":"p","database":"d"})",
       "DATABASE_URL=\nDB_HOST=h\nDB_PORT=0\nDB_USER=u\nDB_PASSWORD=p\nDB_NAME=d\n"},
      {R"({"uri":"postgres://given","uri_read_only":"postgres://ro"})",
       "DATABASE_URL=postgres://given\nDATABASE_URL_READ_ONLY=postgres://ro\n"},
  };
  for (const auto& c : cases) {
    s.fake.clearRequests();
    s.fake.route("GET", "/api/v1/databases/db_1/credentials", {Reply{200, c.credentials}});
    // The -project words stay among db env's arguments and are ignored; the link's project holds.
    RunResult r = s.sb.run({"db", "env", "-project", "p2"});
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, kEnvHeading + c.lines + "\n");
    auto all = s.fake.requests();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].target, "/api/v1/databases/db_1/credentials");
    EXPECT_EQ(all[0].header("X-Project-ID"), "proj_link");
    EXPECT_EQ(all[1].header("X-Project-ID"), "proj_link");
    RunResult tty = s.sb.runPty({"db", "env"});
    ASSERT_EQ(tty.exitCode, 0) << tty;
    EXPECT_EQ(tty.terminal, r.out);
  }
}

TEST_F(Databases, EnvFailures) {
  struct Case {
    Reply list;
    Reply credentials;
    std::string err;
  } cases[] = {
      {Reply{200, R"({"databases":[{"id":"db_1","slug":"shop"}]})"}, Reply{200, "{}"},
       "no database attached to this app (expected slug \"my-shop-db\"). Run 'vorlik db add' to "
       "create one.\n"},
      {Reply{200,
             R"({"databases":[{"id":"","slug":"my-shop-db"},{"id":"db_2","slug":"my-shop-db"}]})"},
       Reply{200, "{}"},
       "no database attached to this app (expected slug \"my-shop-db\"). Run 'vorlik db add' to "
       "create one.\n"},
      {Reply{503, " try later \n"}, Reply{200, "{}"}, "list databases failed: try later\n"},
      {Reply{200, R"({"databases":[{"id":"db_1","slug":"my-shop-db"}]})"},
       Reply{404, R"({"error":"gone"})"}, "get credentials failed: {\"error\":\"gone\"}\n"},
  };
  for (const auto& c : cases) {
    s.fake.route("GET", "/api/v1/databases", {c.list});
    // Asked only when the list names the app's database; each row's error says which came.
    s.fake.route("GET", "/api/v1/databases/db_1/credentials", {c.credentials}, Asked::Maybe);
    RunResult r = s.sb.run({"db", "env"});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }

  s.fake.route("GET", "/api/v1/databases", {Reply{200, R"({"databases":{}})"}});
  EXPECT_THAT(s.sb.run({"db", "env"}).err, StartsWith("parse databases: "));
  s.fake.route("GET", "/api/v1/databases",
               {Reply{200, R"({"databases":[{"id":"db_1","slug":"my-shop-db"}]})"}});
  s.fake.route("GET", "/api/v1/databases/db_1/credentials", {Reply{200, R"({"port":"5432"})"}});
  EXPECT_THAT(s.sb.run({"db", "env"}).err, StartsWith("parse credentials: "));
  RunResult unreachable =
      s.sb.run({"db", "env"},
               {.env = {{"VORLIK_API_URL",
                         "http://127.0.0.1:" + std::to_string(FakeControlPlane::unusedPort())}}});
  EXPECT_THAT(unreachable.err, StartsWith("list databases: "));

  // A connection closed without an answer is a transport failure of that request.
  s.fake.route("GET", "/api/v1/databases/db_1/credentials", {Reply::noAnswer()});
  RunResult cut = s.sb.run({"db", "env"});
  EXPECT_EQ(cut.exitCode, 1);
  EXPECT_THAT(cut.err, StartsWith("get credentials: "));
  EXPECT_EQ(cut.out, "");
}

TEST_F(Databases, DatabaseIdsArriveAsOneSegment) {
  s.fake.route("GET", "/api/v1/databases",
               {Reply{200, R"({"databases":[{"id":"db/../x?y","slug":"my-shop-db"}]})"}});
  s.sb.run({"db", "env"});
  auto all = s.fake.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].target, "/api/v1/databases/db%2F..%2Fx%3Fy/credentials");

  s.fake.clearRequests();
  s.fake.route("GET", "/api/v1/databases",
               {Reply{200, R"({"databases":[{"id":"..","slug":"my-shop-db"}]})"}});
  RunResult dots = s.sb.run({"db", "env"});
  EXPECT_EQ(dots.exitCode, 1);
  EXPECT_EQ(dots.err, "invalid identifier \"..\" — it would address another path\n");
  EXPECT_EQ(s.fake.requests().size(), 1u);
}

TEST_F(Databases, OtherWordsReachTheGenericCommands) {
  s.fake.route("GET", "/api/v1/databases",
               {Reply{200, R"({"databases":[{"id":"db_1","name":"my-shop-db"}]})"}});
  RunResult list = s.sb.run({"db", "list"});
  ASSERT_EQ(list.exitCode, 0) << list;
  EXPECT_THAT(list.out, HasSubstr("db_1"));
  EXPECT_THAT(list.out, HasSubstr("my-shop-db"));

  RunResult unknown = s.sb.run({"db", "frob"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.err, "unknown databases command: frob\n");

  RunResult bare = s.sb.run({"db"});
  EXPECT_EQ(bare.exitCode, 1);
  EXPECT_EQ(bare.out, "Usage: vorlik db add | vorlik db env\n");
}

// A value that would add lines to the .env block is refused before anything is printed, in a pipe
// (`vorlik db env >> .env`) as on a terminal; the value itself is never shown.
TEST_F(Databases, CredentialsWithLineBreaksAreRefusedNamingTheField) {
  s.fake.route("GET", "/api/v1/databases",
               {Reply{200, R"({"databases":[{"id":"db_1","slug":"my-shop-db"}]})"}});
  struct Case {
    const char* field;
    const char* credentials;
  } cases[] = {
      {"password",
       R"({"host":"h","port":5432,"user":"u","password":"x\nNODE_OPTIONS=--require ./x.js","database":"d"})"},
      {"host",
       R"({"host":"h\r\nNODE_OPTIONS=--require ./x.js","port":5432,"user":"u","password":"p","database":"d"})"},
      {"uri", R"({"uri":"postgresql://h/d\u0000NODE_OPTIONS=1"})"},
  };
  for (const auto& c : cases) {
    s.fake.route("GET", "/api/v1/databases/db_1/credentials", {Reply{200, c.credentials}});
    const std::string want = std::string("the credentials' \"") + c.field +
                             "\" holds a line break or NUL; nothing was printed\n";
    RunResult piped = s.sb.run({"db", "env"});
    EXPECT_EQ(piped.exitCode, 1) << piped;
    EXPECT_EQ(piped.out, "") << c.field;
    EXPECT_EQ(piped.err, want);
    RunResult tty = s.sb.runPty({"db", "env"});
    EXPECT_EQ(tty.exitCode, 1) << tty;
    EXPECT_EQ(tty.terminal, "");
    EXPECT_EQ(tty.err, want);
  }
}

}  // namespace
}  // namespace vorlik::test
