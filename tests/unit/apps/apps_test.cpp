#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "apps/app_commands.h"
#include "apps/databases.h"
#include "apps/domains.h"
#include "core/config.h"
#include "support/fake_env.h"
#include "support/run_vorlik.h"

namespace vorlik::test {
namespace {

TEST(IngressAddress, EmbeddedAddressUnderTheSuffix) {
  struct Case {
    const char* url;
    const char* suffix;
    const char* want;
  } cases[] = {
      {"https://web.203-0-113-9.sslip.io/health", ".sslip.io", "203.0.113.9"},
      {"http://web.10-0-0-7.sslip.io", ".sslip.io", "10.0.0.7"},
      {"10-0-0-7.sslip.io", ".sslip.io", "10.0.0.7"},
      {"https://a.b.1-2-3-4.nip.test/x/y", ".nip.test", "1.2.3.4"},
      {"https://http://web.1-2-3-4.sslip.io", ".sslip.io", "1.2.3.4"},
      {"https://web.10-0-0-7.sslip.io:8443/", ".sslip.io", ""},
      {"https://web.10-0-7.sslip.io", ".sslip.io", ""},
      {"https://web.10-0-0-7-1.sslip.io", ".sslip.io", ""},
      {"https://web.10-0-0-7.sslip.io.evil.test", ".sslip.io", ""},
      {"https://shop.example.com", ".sslip.io", ""},
      {"https://", ".sslip.io", ""},
      {"", ".sslip.io", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ingressAddress(c.url, c.suffix), c.want) << c.url;
  }
}

TEST(ApplyEnvArgs, SetsUnsetsAndRefuses) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> want;
    std::vector<std::string> set, unset, changed;
  } cases[] = {
      {{"B=2"}, {{"A", "1"}, {"B", "2"}, {"KEEP", "k"}}, {"B"}, {}, {"B"}},
      {{"A-"}, {{"KEEP", "k"}}, {}, {"A"}, {"A"}},
      {{"NOPE-"}, {{"A", "1"}, {"KEEP", "k"}}, {}, {"NOPE"}, {}},
      {{"A=1"}, {{"A", "1"}, {"KEEP", "k"}}, {"A"}, {}, {}},
      {{"A=1=2", "E="}, {{"A", "1=2"}, {"E", ""}, {"KEEP", "k"}}, {"A", "E"}, {}, {"A", "E"}},
      {{"A-=x"}, {{"A", "1"}, {"A-", "x"}, {"KEEP", "k"}}, {"A-"}, {}, {"A-"}},
      {{"X=1", "X-", "X=2", "X=3"},
       {{"A", "1"}, {"KEEP", "k"}, {"X", "3"}},
       {"X", "X", "X"},
       {"X"},
       {"X"}},
      // Set names first, removed ones after them, each in name order.
      {{"KEEP-", "Z=z", "B=b", "A-"},
       {{"B", "b"}, {"Z", "z"}},
       {"Z", "B"},
       {"KEEP", "A"},
       {"B", "Z", "A", "KEEP"}},
  };
  for (const auto& c : cases) {
    auto edit = applyEnvArgs({{"A", "1"}, {"KEEP", "k"}}, c.args);
    ASSERT_TRUE(edit.has_value()) << c.args[0];
    EXPECT_EQ(edit->env, c.want) << c.args[0];
    EXPECT_EQ(edit->set, c.set) << c.args[0];
    EXPECT_EQ(edit->unset, c.unset) << c.args[0];
    EXPECT_EQ(edit->changed, c.changed) << c.args[0];
  }
  for (std::string bad : {"=x", "=", "FOO", "-project", ""}) {
    std::vector<std::string> args{"OK=1", bad};
    auto edit = applyEnvArgs({}, args);
    ASSERT_FALSE(edit.has_value()) << bad;
    EXPECT_EQ(edit.error().text(), "expected KEY=value or KEY- to unset, got \"" + bad + "\"");
  }
}

TEST(DatabaseName, SlugOfTheLinkOrTheFolder) {
  struct Case {
    const char* name;
    const char* dir;
    const char* want;
  } cases[] = {
      {"My Shop", "/work/x", "my-shop-db"}, {"  Web__API  ", "/w", "web-api-db"},
      {"!!!", "/work/shop", "app-db"},      {"", "/home/me/Cool Site", "cool-site-db"},
      {"", "/home/me/site/", "site-db"},    {"", "/", "app-db"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(databaseName(c.name, c.dir), c.want) << c.name << " " << c.dir;
  }
}

TEST(StorageGB, OneToFiveHundredElseTen) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"250", 250}, {" 500 ", 500}, {"1", 1},    {"+7", 7},
      {"0", 10},    {"501", 10},    {"-5", 10},  {"ten", 10},
      {"", 10},     {"2.5", 10},    {"+-3", 10}, {"99999999999999999999", 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storageGB(c.text), c.want) << c.text;
  }
}

TEST(CreateDatabaseBody, WorkloadDecidesReplicasAndPooler) {
  EXPECT_EQ(encodeJson(createDatabaseBody("default", "shop-db", "dev", 10)),
            R"({"db_type":"postgresql","name":"shop-db","plan_id":"","pooler_enabled":false,)"
            R"("project_id":"default","region":"","replicas":1,"storage_gb":10,"version":"",)"
            R"("workload_type":"dev"})");
  Json prod = createDatabaseBody("proj_1", "x-db", "production", 250);
  EXPECT_EQ(prod["replicas"], 3);
  EXPECT_EQ(prod["pooler_enabled"], true);
  EXPECT_EQ(prod["storage_gb"], 250);
  EXPECT_EQ(prod["workload_type"], "production");
}

TEST(ConnectionURI, GivenOrBuiltFromEscapedParts) {
  DatabaseCredentials full{"db.internal", 5432, "app", "s3cret", "shop", "", ""};
  struct Case {
    DatabaseCredentials c;
    const char* want;
  } cases[] = {
      {full, "postgresql://app:s3cret@db.internal:5432/shop"},
      {{"h", 5432, "u", "p", "d", "postgres://given", ""}, "postgres://given"},
      {{"h", 5432, "us@r", "p@ss:w/rd%", "d", "", ""},
       "postgresql://us%40r:p%40ss%3Aw%2Frd%25@h:5432/d"},
      {{"h", 5432, "u", "a b#c?", "d", "", ""}, "postgresql://u:a%20b%23c%3F@h:5432/d"},
      // A host cannot add an authority, a port or a path of its own.
      {{"evil@h:1/x?", 5432, "u", "p", "d", "", ""}, "postgresql://u:p@evil%40h%3A1%2Fx%3F:5432/d"},
      {{"10.0.0.7", 5432, "u", "p", "d", "", ""}, "postgresql://u:p@10.0.0.7:5432/d"},
      {{"[fd00::7]", 5432, "u", "p", "d", "", ""}, "postgresql://u:p@[fd00::7]:5432/d"},
      {{"[x]@y", 5432, "u", "p", "d", "", ""}, "postgresql://u:p@%5Bx%5D%40y:5432/d"},
      {{"h", 0, "u", "p", "d", "", ""}, ""},
      {{"", 5432, "u", "p", "d", "", ""}, ""},
      {{"h", 5432, "u", "", "d", "", ""}, ""},
      {{"h", 5432, "u", "p", "", "", ""}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectionURI(c.c), c.want) << c.c.password;
  }
}

TEST(RefuseBrokenLines, AnyFieldWithALineBreakOrNulIsNamed) {
  struct Case {
    DatabaseCredentials c;
    const char* want;  // empty: accepted
  } cases[] = {
      {{"h", 5432, "u", "p\tq r", "d", "", ""}, ""},
      {{"h", 5432, "u", "p\nNODE_OPTIONS=--require ./x.js", "d", "", ""},
       "the credentials' \"password\" holds a line break or NUL; nothing was printed"},
      {{"h\r", 5432, "u", "p", "d", "", ""},
       "the credentials' \"host\" holds a line break or NUL; nothing was printed"},
      {{"h", 5432, std::string("u\0x", 3), "p", "d", "", ""},
       "the credentials' \"user\" holds a line break or NUL; nothing was printed"},
      {{"h", 5432, "u", "p", "d\n", "", ""},
       "the credentials' \"database\" holds a line break or NUL; nothing was printed"},
      {{"", 0, "", "", "", "postgres://x\nA=1", ""},
       "the credentials' \"uri\" holds a line break or NUL; nothing was printed"},
      {{"", 0, "", "", "", "postgres://x", "postgres://ro\r\nA=1"},
       "the credentials' \"uri_read_only\" holds a line break or NUL; nothing was printed"},
  };
  for (const auto& c : cases) {
    Status got = refuseBrokenLines(c.c);
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(got) << got->text();
    } else {
      ASSERT_TRUE(got) << c.want;
      EXPECT_EQ(got->text(), c.want);
    }
  }
}

TEST(RenderDatabaseEnv, LinesInOrderPasswordRaw) {
  DatabaseCredentials c{"h", 5432, "u@x", "p@ss/w", "d", "", "postgres://ro"};
  EXPECT_EQ(renderDatabaseEnv(c),
            "\n# Add these to your .env (or copy-paste):\n\n"
            "DATABASE_URL=postgresql://u%40x:p%40ss%2Fw@h:5432/d\n"
            "DATABASE_URL_READ_ONLY=postgres://ro\n"
            "DB_HOST=h\nDB_PORT=5432\nDB_USER=u@x\nDB_PASSWORD=p@ss/w\nDB_NAME=d\n\n");
  DatabaseCredentials noHost{"", 0, "", "", "", "postgres://x", ""};
  EXPECT_EQ(renderDatabaseEnv(noHost),
            "\n# Add these to your .env (or copy-paste):\n\nDATABASE_URL=postgres://x\n\n");
}

TEST(DomainRecords, TheListMemberOrTheListItselfElseNone) {
  struct Case {
    const char* answer;
    const char* want;
  } cases[] = {
      {R"({"domains":[{"domain":"a.test"}]})", R"([{"domain":"a.test"}])"},
      {R"([{"domain":"b.test"}])", R"([{"domain":"b.test"}])"},
      {R"({"domains":null})", "null"},
      {R"({"items":[]})", "[]"},
      {"", "[]"},
      {"not json", "[]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(domainRecords(c.answer), Json::parse(c.want)) << c.answer;
  }
}

TEST(DnsRecordLine, PaddedFullyQualifiedName) {
  EXPECT_EQ(dnsRecordLine("shop.example.com", "10.0.0.7"),
            "  shop.example.com.        A     10.0.0.7\n");
  EXPECT_EQ(dnsRecordLine("a-very-long-name.example.com", "1.2.3.4"),
            "  a-very-long-name.example.com. A     1.2.3.4\n");
  EXPECT_EQ(dnsRecordLine("café.fr", "1.2.3.4"), "  café.fr.                 A     1.2.3.4\n");
}

// Only a web address reaches the opener; anything else is the printed result with a note.
TEST(RunOpen, OnlyHttpAndHttpsAddressesAreHandedToTheOpener) {
  struct Case {
    const char* url;
    bool opened;
  } cases[] = {
      {"https://web.example", true},
      {"http://10.0.0.7:8080/x", true},
      {"HTTPS://WEB.EXAMPLE", true},
      {"file:///etc/passwd", false},
      {"smb://host/share", false},
      {"javascript:alert(1)", false},
      {"/home/me/.local/share/applications/x.desktop", false},
      {"--help", false},
      {" https://web.example", false},
      {"httpx://web.example", false},
  };
  for (const auto& c : cases) {
    FakeEnv f;
    f.env.configInForce = GlobalConfig{"http://cp.test", "tok", "proj_1"};
    f.env.options.appOverride = "app_1";
    f.http.reply("GET", "/api/v1/apps/app_1/ingress-url", 200, Json{{"url", c.url}}.dump());
    Status st = runOpen(f.env);
    ASSERT_FALSE(st) << st->text();
    EXPECT_EQ(f.out.str(), std::string(c.url) + "\n");
    if (c.opened) {
      EXPECT_EQ(f.browser.opened, std::vector<std::string>{c.url});
      EXPECT_EQ(f.err.str(), "");
    } else {
      EXPECT_TRUE(f.browser.opened.empty()) << c.url;
      EXPECT_EQ(f.err.str(), "Not opened: only http:// and https:// addresses are opened.\n");
    }
  }
}

struct DbAdd : ::testing::Test {
  FakeEnv f;
  TempDir dir;
  DbAdd() {
    f.env.configInForce = GlobalConfig{"http://cp.test", "tok", ""};
    f.cwd = dir.path();
    dir.write(".vorlik/config.json", R"({"app_id":"app_1","name":"My Shop"})");
  }
};

TEST_F(DbAdd, PausesTwoSecondsThroughTheClockBeforeReadingCredentials) {
  f.http.reply("POST", "/api/v1/databases", 201, R"({"id":"db_9"})");
  f.http.reply("GET", "/api/v1/databases/db_9/credentials", 200,
               R"({"host":"h","port":5432,"user":"u","password":"p","database":"d"})");
  Status st = runDbAdd(f.env, "production", "250");
  ASSERT_FALSE(st) << st->text();
  EXPECT_EQ(f.clock.slept, std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)});
  ASSERT_EQ(f.http.requests.size(), 2u);
  const HttpRequest& create = f.http.requests[0];
  EXPECT_EQ(create.method, "POST");
  EXPECT_EQ(Json::parse(*create.body),
            createDatabaseBody("default", "my-shop-db", "production", 250));
  bool headerSeen = false;
  for (const auto& [name, value] : create.headers) {
    if (name == "X-Project-ID") {
      headerSeen = true;
      EXPECT_EQ(value, "default");
    }
  }
  EXPECT_TRUE(headerSeen);
  EXPECT_EQ(f.out.str(),
            "Created database db_9 (my-shop-db)\nFetching credentials…\n"
            "\n# Add these to your .env (or copy-paste):\n\n"
            "DATABASE_URL=postgresql://u:p@h:5432/d\n"
            "DB_HOST=h\nDB_PORT=5432\nDB_USER=u\nDB_PASSWORD=p\nDB_NAME=d\n\n");
}

TEST_F(DbAdd, AWorkingDirectoryThatCannotBeReadIsNamed) {
  f.env.workingDirectory = [] {
    return Result<std::string>(
        std::unexpected(wrap("working directory", Error("no such file or directory"))));
  };
  Status st = runDbAdd(f.env, "dev", "10");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->text(), "getwd: no such file or directory");
  EXPECT_TRUE(f.http.requests.empty());
}

TEST(ResolveApp, TakesTheLinkInTheEnvsWorkingDirectory) {
  TempDir linked, bare;
  linked.write(".vorlik/config.json", R"({"app_id":"app_7"})");
  FakeEnv f;
  f.cwd = linked.path();
  auto id = resolveApp(f.env);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "app_7");
  // A run reads its folder once: another folder is another run.
  FakeEnv other;
  other.cwd = bare.path();
  auto none = resolveApp(other.env);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "no app in this directory — pass -app NAME_OR_ID, or run from a deployed project");
  EXPECT_TRUE(f.http.requests.empty());
  EXPECT_TRUE(other.http.requests.empty());
}

TEST_F(DbAdd, RefusalsSendNothingAndDoNotWait) {
  struct Case {
    const char* workload;
    const char* link;
    const char* want;
  } cases[] = {
      {"prod", R"({"app_id":"app_1"})", "workload must be dev or production"},
      {"Dev", R"({"app_id":"app_1"})", "workload must be dev or production"},
      {"dev", R"({"name":"x"})", "no app in this directory; run 'vorlik deploy' first"},
  };
  for (const auto& c : cases) {
    dir.write(".vorlik/config.json", c.link);
    Status st = runDbAdd(f.env, c.workload, "10");
    ASSERT_TRUE(st) << c.workload;
    EXPECT_EQ(st->text(), c.want);
  }
  EXPECT_TRUE(f.http.requests.empty());
  EXPECT_TRUE(f.clock.slept.empty());
}

}  // namespace
}  // namespace vorlik::test
