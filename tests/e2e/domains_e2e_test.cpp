// `vorlik domain` end to end against the fake control plane.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_control_plane.h"
#include "support/run_vorlik.h"
#include "support/signed_in.h"

namespace vorlik::test {
namespace {

using ::testing::IsEmpty;

// Collection path for app_1's domains, used by list (GET) and add (POST).
constexpr const char* kCollection = "/api/v1/apps/app_1/domains";

// Signed in and linked to app_1 through a config that holds only app_id.
struct Domains : ::testing::Test {
  SignedIn s;
  Domains() { s.sb.work.write(".vorlik/config.json", R"({"app_id":"app_1"})"); }
};

// A bare domain or domains prints usage and exits 0 without a sign-in or link, so a plain Sandbox
// suffices.
TEST(DomainUsage, PrintedWithoutAnAppOrASignIn) {
  Sandbox sb;
  for (const char* word : {"domain", "domains"}) {
    RunResult r = sb.run({word});
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out,
              "Usage:\n"
              "  vorlik domain list [-app NAME]\n"
              "  vorlik domain add DOMAIN [-app NAME]\n"
              "  vorlik domain rm DOMAIN [-app NAME]\n");
    EXPECT_EQ(r.err, "");
  }
}

// The app is resolved before the subcommand is looked at, so from an unlinked directory even an
// unknown subcommand fails with the no-app message.
TEST_F(Domains, AppIsResolvedBeforeTheSubCommand) {
  // Creates the directory so the run can use it as cwd.
  s.sb.work.write("elsewhere/.keep", "");
  RunResult noApp = s.sb.run({"domain", "frob"}, {.cwd = "elsewhere"});
  EXPECT_EQ(noApp.exitCode, 1);
  EXPECT_EQ(noApp.err,
            "no app in this directory — pass -app NAME_OR_ID, or run from a deployed project\n");

  // Subcommand words match case-sensitively (LIST is unknown); delete and remove act as rm, and a
  // missing DOMAIN or a ".." name is rejected locally.
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"domain", "frob"}, "unknown domain command: frob\n"},
      {{"domain", "LIST"}, "unknown domain command: LIST\n"},
      {{"domain", "add"}, "usage: vorlik domain add DOMAIN\n"},
      {{"domain", "rm"}, "usage: vorlik domain rm DOMAIN\n"},
      {{"domains", "delete"}, "usage: vorlik domain rm DOMAIN\n"},
      {{"domain", "remove"}, "usage: vorlik domain rm DOMAIN\n"},
      {{"domain", "rm", ".."}, "invalid identifier \"..\" — it would address another path\n"},
  };
  // Every case must fail before any request, so requests are cleared per case and checked empty
  // afterwards.
  for (const auto& c : cases) {
    s.fake.clearRequests();
    RunResult r = s.sb.run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(s.fake.requests(), IsEmpty()) << c.args[1];
  }
}

TEST_F(Domains, ListPrintsThreeColumnsOrTheRawAnswer) {
  const std::string answer =
      R"({"domains":[{"id":"dom_1","domain":"shop.example.com","app_id":"app_1",)"
      R"("created_at":"2026-01-02","verified":true}]})";
  s.fake.route("GET", kCollection, {Reply{200, answer}});
  // ls is an alias, and the stray "extra" argument is ignored.
  for (const char* word : {"list", "ls"}) {
    RunResult r = s.sb.run({"domain", word, "extra"});
    ASSERT_EQ(r.exitCode, 0) << r;
    // Column width is the widest cell plus two: "shop.example.com" has 16 characters, so DOMAIN is
    // padded to 18.
    EXPECT_EQ(r.out,
              "DOMAIN            APP_ID  CREATED_AT\n"
              "shop.example.com  app_1   2026-01-02\n");
  }
  // -json prints the server's body verbatim plus a newline, not a reformatted copy.
  RunResult raw = s.sb.run({"domains", "list", "-json"});
  EXPECT_EQ(raw.out, answer + "\n");
  // Under a pty headers are dim and the app id cyan; padding is counted on the plain text, so the
  // escapes do not shift the columns.
  RunResult tty = s.sb.runPty({"domain", "list"});
  EXPECT_EQ(tty.terminal,
            "\x1b[2mDOMAIN\x1b[0m            \x1b[2mAPP_ID\x1b[0m  \x1b[2mCREATED_AT\x1b[0m\n"
            "shop.example.com  \x1b[36mapp_1\x1b[0m   2026-01-02\n");

  // An empty list prints "(none)" instead of a header row.
  s.fake.route("GET", kCollection, {Reply{200, R"({"domains":[]})"}});
  EXPECT_EQ(s.sb.run({"domain", "list"}).out, "(none)\n");
  s.fake.route("GET", kCollection, {Reply{403, R"({"error":"forbidden"})"}});
  RunResult refused = s.sb.run({"domain", "list"});
  EXPECT_EQ(refused.exitCode, 1);
  // A refused request prints method, path and the server's error text on stderr, and nothing on
  // stdout.
  EXPECT_EQ(refused.err, "GET /api/v1/apps/app_1/domains: forbidden\n");
  EXPECT_EQ(refused.out, "");
}

// After the POST, add fetches the ingress URL and prints an A record only when the host is a name,
// a dashed IPv4 address and the DNS suffix with no port, e.g. "web.10-0-0-7.nip.test" with suffix
// ".nip.test" gives 10.0.0.7.
TEST_F(Domains, AddPrintsTheDnsRecordWhenAnAddressIsKnown) {
  s.fake.route("POST", kCollection, {Reply{201, R"({"id":"dom_2"})"}});
  struct Case {
    std::vector<Reply> ingress;
    // VORLIK_DNS_SUFFIX replaces the default suffix; the other cases use the default.
    EnvChanges env;
    std::string out;
  } cases[] = {
      {{Reply{200, R"({"url":"https://web.203-0-113-9.sslip.io/app"})"}},
       {},
       "Added shop.example.com to app_1\n\n"
       "Point DNS at the ingress, then TLS is issued automatically:\n"
       "  shop.example.com.        A     203.0.113.9\n"},
      {{Reply{200, R"({"url":"https://web.10-0-0-7.nip.test"})"}},
       {{"VORLIK_DNS_SUFFIX", ".nip.test"}},
       "Added shop.example.com to app_1\n\n"
       "Point DNS at the ingress, then TLS is issued automatically:\n"
       "  shop.example.com.        A     10.0.0.7\n"},
      {{Reply{200, R"({"url":"https://shop.example.com"})"}},
       {},
       "Added shop.example.com to app_1\n"},
      {{Reply{200, R"({"url":"https://web.1-2-3-4.sslip.io:8443"})"}},
       {},
       "Added shop.example.com to app_1\n"},
      {{Reply{500, R"({"error":"no ingress"})"}}, {}, "Added shop.example.com to app_1\n"},
  };
  for (const auto& c : cases) {
    s.fake.clearRequests();
    s.fake.route("GET", "/api/v1/apps/app_1/ingress-url", c.ingress);
    // The trailing "extra" argument is ignored.
    RunResult r = s.sb.run({"domain", "add", "shop.example.com", "extra"}, {.env = c.env});
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, c.out);
    auto sent = s.fake.requestsTo("POST", kCollection);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"domain":"shop.example.com"})");
    // The domain goes as a JSON object with a JSON content type.
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  }

  // An empty ingress URL gives no DNS hint; on a terminal the app id is cyan.
  s.fake.route("GET", "/api/v1/apps/app_1/ingress-url", {Reply{200, R"({"url":""})"}});
  RunResult tty = s.sb.runPty({"domain", "add", "shop.example.com"});
  EXPECT_EQ(tty.terminal, "Added shop.example.com to \x1b[36mapp_1\x1b[0m\n");

  // A 409 fails the command with the server's error text and no "Added" line.
  s.fake.route("POST", kCollection, {Reply{409, R"({"error":"domain taken"})"}});
  RunResult taken = s.sb.run({"domain", "add", "shop.example.com"});
  EXPECT_EQ(taken.exitCode, 1);
  EXPECT_EQ(taken.err, "POST /api/v1/apps/app_1/domains: domain taken\n");
  EXPECT_EQ(taken.out, "");
}

// The name is percent-encoded as a single path segment: "/", "?", "#", "%" and space are escaped,
// while "..." passes unchanged, unlike the ".." rejected earlier.
TEST_F(Domains, RemoveSendsTheNameAsOneSegment) {
  struct Case {
    std::vector<std::string> args;
    std::string target;
  } cases[] = {
      {{"domain", "rm", "shop.example.com"}, "/api/v1/apps/app_1/domains/shop.example.com"},
      {{"domain", "delete", "a/b?c#d"}, "/api/v1/apps/app_1/domains/a%2Fb%3Fc%23d"},
      {{"domains", "remove", "100% sure"}, "/api/v1/apps/app_1/domains/100%25%20sure"},
      {{"domain", "rm", "..."}, "/api/v1/apps/app_1/domains/..."},
  };
  for (const auto& c : cases) {
    s.fake.clearRequests();
    // The route matches the encoded target exactly, so a differently encoded path would not get
    // the 204.
    s.fake.route("DELETE", c.target, {Reply{204, ""}});
    RunResult r = s.sb.run(c.args);
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, "Removed " + c.args[2] + "\n");
    auto all = s.fake.requests();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].method, "DELETE");
    EXPECT_EQ(all[0].target, c.target);
    EXPECT_EQ(all[0].body, "");
    // DELETE sends no body and therefore no Content-Type.
    EXPECT_FALSE(all[0].hasHeader("Content-Type"));
  }

  // No route matches this target; the resulting "not found" reply becomes an error on stderr with
  // exit 1.
  RunResult missing = s.sb.run({"domain", "rm", "nope.example.com"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "DELETE /api/v1/apps/app_1/domains/nope.example.com: not found\n");
  EXPECT_EQ(missing.out, "");
}

}  // namespace
}  // namespace vorlik::test
