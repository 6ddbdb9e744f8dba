// The app commands end to end: env, scale, logs, redeploy, open, and how the app is found.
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
using namespace std::chrono_literals;

// Runs the built program's app commands against the fake control plane and checks stdout, stderr,
// exit status and the exact requests sent. Each test starts from a signed-in sandbox whose work
// folder links to app_1. Commands find that app unless they run in the unlinked sub-folder or name
// another with -app. Routes are set on the fake before each run, and clearRequests between cases
// keeps request counts per case. kNoApp is the exact stderr expected when neither a link nor -app
// names an app.
constexpr const char* kNoApp =
    "no app in this directory — pass -app NAME_OR_ID, or run from a deployed project\n";

// A signed-in sandbox whose work folder is linked to app_1.
struct AppCommands : ::testing::Test {
  // s.sb is the sandbox that runs the program, and s.fake is the control plane it talks to.
  SignedIn s;
  // The link sits in the work folder root, so runs from the default cwd resolve app_1 directly,
  // with no list request.
  AppCommands() { s.sb.work.write(".vorlik/config.json", R"({"app_id":"app_1"})"); }

  // Runs in a fresh sub-folder that has no link.
  RunResult runUnlinked(std::vector<std::string> args, RunOptions opts = {}) {
    // The empty .keep makes the folder exist before it becomes the cwd.
    s.sb.work.write("unlinked/.keep", "");
    // A relative cwd under the work folder with no .vorlik/config.json of its own. The expected
    // kNoApp results show the lookup does not reach the parent's link.
    opts.cwd = "unlinked";
    return s.sb.run(std::move(args), std::move(opts));
  }
};

// The names overlap across apps. "web" is app_1's slug and app_2's name, and "site" is app_2's
// slug and app_3's name. Each lookup therefore shows which field and which list position decides.
TEST_F(AppCommands, ResolvesByIdNameSlugAndListOrder) {
  s.fake.route("GET", "/api/v1/apps",
               {Reply{200, R"({"apps":[{"id":"app_1","name":"api","slug":"web"},)"
                           R"({"id":"app_2","name":"web","slug":"site"},)"
                           R"({"id":"app_3","name":"site","slug":"shop"}]})"}});
  // listRequests counts GET /api/v1/apps calls. It is 0 when the id is taken as is (an app_
  // prefix, or the link) and 1 when a name or slug has to be looked up in the list.
  struct Case {
    std::vector<std::string> args;
    bool linked;
    std::string wantID;
    size_t listRequests;
  } cases[] = {
      // An "app_" prefix is the id itself, even for an app that does not exist.
      {{"redeploy", "-app", "app_zz"}, false, "app_zz", 0},
      // An earlier slug wins over a later name.
      {{"redeploy", "-app", "web"}, false, "app_1", 1},
      {{"redeploy", "--app=site"}, false, "app_2", 1},
      {{"-app", "api", "redeploy"}, false, "app_1", 1},
      {{"redeploy", "-app", "shop"}, true, "app_3", 1},
      {{"redeploy"}, true, "app_1", 0},
      // "-app" without a value leaves the override empty: the link decides.
      {{"redeploy", "-app"}, true, "app_1", 0},
  };
  for (const auto& c : cases) {
    // Requests accumulate across runs, so each case starts from an empty log before its counts are
    // checked.
    s.fake.clearRequests();
    // Only the deploy path of this case's expected id is routed.
    s.fake.route("POST", "/api/v1/apps/" + c.wantID + "/deploy", {Reply{200, "{}"}});
    // Linked cases run in the work root, where the app_1 link applies. The "shop" case shows that
    // -app still beats the link.
    RunResult r = c.linked ? s.sb.run(c.args) : runUnlinked(c.args);
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, "Deployed " + c.wantID + "\n");
    EXPECT_EQ(s.fake.requestsTo("GET", "/api/v1/apps").size(), c.listRequests) << c.args[1];
    EXPECT_EQ(s.fake.requestsTo("POST", "/api/v1/apps/" + c.wantID + "/deploy").size(), 1u);
  }
}

// Each command is tried twice. With no app anywhere it must fail before any request. With -app
// naming an app absent from the list it fails after the lookup, with a different message.
TEST_F(AppCommands, EveryCommandRefusesWhenNoAppIsFound) {
  s.fake.route("GET", "/api/v1/apps", {Reply{200, R"({"apps":[{"id":"app_1","name":"web"}]})"}});
  // "domain frob" is not a known domain subcommand, yet the missing app is the error reported.
  std::vector<std::vector<std::string>> commands = {
      {"env"},      {"env", "A=1"}, {"scale", "2"},     {"logs"},
      {"redeploy"}, {"open"},       {"domain", "list"}, {"domain", "frob"}};
  for (const auto& cmd : commands) {
    s.fake.clearRequests();
    RunResult none = runUnlinked(cmd);
    EXPECT_EQ(none.exitCode, 1) << none;
    EXPECT_EQ(none.err, kNoApp) << cmd[0];
    EXPECT_EQ(none.out, "");
    // Not even the list request is made: the missing-app check comes before any network call.
    EXPECT_THAT(s.fake.requests(), IsEmpty()) << cmd[0];

    std::vector<std::string> named = cmd;
    // -app is appended after the command words, so the option is read wherever it sits.
    named.insert(named.end(), {"-app", "nosuch"});
    // Runs in the linked root, so -app overrides the link. "nosuch" has no app_ prefix and is not
    // in the list.
    RunResult unknown = s.sb.run(named);
    EXPECT_EQ(unknown.exitCode, 1) << unknown;
    EXPECT_EQ(unknown.err, "no app named \"nosuch\" in this project\n") << cmd[0];
  }

  // The list answer is decoded strictly; its error is passed on as it is.
  s.fake.route("GET", "/api/v1/apps", {Reply{200, R"({"apps":[{"id":7}]})"}});
  // The id 7 is a number where a string is expected, so the strict decode fails and its message
  // reaches stderr.
  RunResult bad = s.sb.run({"logs", "-app", "web"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_THAT(bad.err, HasSubstr("cannot unmarshal number"));
  // A 500 with an error field is shown as "METHOD path: message".
  s.fake.route("GET", "/api/v1/apps", {Reply{500, R"({"error":"db down"})"}});
  RunResult down = s.sb.run({"logs", "-app", "web"});
  EXPECT_EQ(down.err, "GET /api/v1/apps: db down\n");
}

TEST_F(AppCommands, EnvListsInByteOrder) {
  struct Case {
    const char* record;
    bool json;
    const char* want;
  } cases[] = {
      {R"({"id":"app_1","env":{"b":"2","B":"x y","a":"1=2"}})", false, "B=x y\na=1=2\nb=2\n"},
      {R"({"id":"app_1","env":{"b":"2","B":"<x>","a":"1=2"}})", true,
       "{\n  \"B\": \"\\u003cx\\u003e\",\n  \"a\": \"1=2\",\n  \"b\": \"2\"\n}\n"},
      {R"({"id":"app_1","env":{}})", false, "(no environment set)\n"},
      {R"({"id":"app_1","env":{}})", true, "{}\n"},
      {R"({"id":"app_1"})", false, "(no environment set)\n"},
      {R"({"id":"app_1","env":null})", true, "null\n"},
  };
  for (const auto& c : cases) {
    s.fake.route("GET", "/api/v1/apps/app_1", {Reply{200, c.record}});
    RunResult r = c.json ? s.sb.run({"env", "-json"}) : s.sb.run({"env"});
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, c.want) << c.record;
  }
  // A number value fails the decode into a map of strings.
  s.fake.route("GET", "/api/v1/apps/app_1", {Reply{200, R"({"env":{"A":1}})"}});
  RunResult bad = s.sb.run({"env"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_THAT(bad.err, HasSubstr("cannot unmarshal number"));
}

// The command reads the current env, applies each argument in order to a copy, and PATCHes the
// whole map. Trace: {A:1, KEEP:k}; B=2 adds B; A- drops A; NOPE- drops nothing; C=x=y splits at
// the first '='; B=3 overwrites B. The result is {B:3, C:x=y, KEEP:k}, sent with its keys sorted.
TEST_F(AppCommands, EnvChangesSendTheWholeMap) {
  s.fake.route("GET", "/api/v1/apps/app_1",
               {Reply{200, R"({"id":"app_1","env":{"A":"1","KEEP":"k"}})"}});
  s.fake.route("PATCH", "/api/v1/apps/app_1", {Reply{200, "{}"}});
  RunResult r = s.sb.run({"env", "B=2", "A-", "NOPE-", "C=x=y", "B=3"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Set and Unset list the arguments as given. The repeated B appears twice, and NOPE is listed
  // though it was never set.
  EXPECT_EQ(r.out, "Set B, C, B\nUnset A, NOPE\nRun `vorlik redeploy` to roll the change out.\n");
  auto sent = s.fake.requestsTo("PATCH", "/api/v1/apps/app_1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"env":{"B":"3","C":"x=y","KEEP":"k"}})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("X-Project-ID"), "proj_1");

  // Only unsets: no "Set" line.
  r = s.sb.run({"env", "KEEP-"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "Unset KEEP\nRun `vorlik redeploy` to roll the change out.\n");

  // A 400 with both error and code is shown as "message (code)". Nothing reaches stdout once the
  // PATCH fails.
  s.fake.route("PATCH", "/api/v1/apps/app_1", {Reply{400, R"({"error":"bad key","code":"E1"})"}});
  r = s.sb.run({"env", "X=1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "PATCH /api/v1/apps/app_1: bad key (E1)\n");
  EXPECT_EQ(r.out, "");
}

// Each bad argument is named as the command sees it. A -project option, in either spelling and
// with or without a value, is treated as an env argument and refused as "-project". Nothing is
// sent, not even the GET of the current env.
TEST_F(AppCommands, EnvRefusesBadArgumentsBeforeSendingAnything) {
  struct Case {
    std::vector<std::string> args;
    const char* named;
  } cases[] = {
      {{"env", "=x"}, "=x"},
      {{"env", "A=1", "FOO"}, "FOO"},
      // The -project words stay among env's arguments, wherever the option was written.
      {{"env", "-project", "p2"}, "-project"},
      {{"env", "--project=p2", "A=1"}, "-project"},
      {{"env", "-project"}, "-project"},
  };
  for (const auto& c : cases) {
    s.fake.clearRequests();
    RunResult r = s.sb.run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.err, std::string("expected KEY=value or KEY- to unset, got \"") + c.named + "\"\n");
    EXPECT_THAT(s.fake.requests(), IsEmpty()) << c.named;
  }
}

// The count is sent in a PATCH, then a POST deploy with no body follows. A leading + is dropped
// ("+3" sends 3). Zero and negative counts pass through. Anything that is not an integer is
// refused before any request.
TEST_F(AppCommands, ScaleSetsReplicasThenDeploys) {
  s.fake.route("PATCH", "/api/v1/apps/app_1", {Reply{200, "{}"}});
  s.fake.route("POST", "/api/v1/apps/app_1/deploy", {Reply{202, ""}});
  struct Case {
    std::vector<std::string> args;
    const char* replicas;  // nullptr: refused
  } cases[] = {
      {{"scale", "3"}, "3"},
      {{"scale", "+3", "ignored"}, "3"},
      {{"scale", "0"}, "0"},
      {{"scale", "-2"}, "-2"},
      // The -project words follow the number and are ignored; the option still picks the project.
      {{"scale", "4", "-project", "p2"}, "4"},
      {{"scale", "3.0"}, nullptr},
      {{"scale", "three"}, nullptr},
      {{"scale", "true"}, nullptr},
  };
  for (const auto& c : cases) {
    s.fake.clearRequests();
    RunResult r = s.sb.run(c.args);
    if (c.replicas == nullptr) {
      EXPECT_EQ(r.exitCode, 1) << r;
      // c.args[1] is the word given as the count.
      EXPECT_EQ(r.err, "replicas must be a number, got \"" + c.args[1] + "\"\n");
      EXPECT_THAT(s.fake.requests(), IsEmpty());
      continue;
    }
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, std::string("Scaled app_1 to ") + c.replicas + " replicas.\n");
    auto all = s.fake.requests();
    // Exactly two requests, PATCH first and then POST.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].method, "PATCH");
    EXPECT_EQ(all[0].body, std::string(R"({"replicas":)") + c.replicas + "}");
    EXPECT_EQ(all[1].method, "POST");
    EXPECT_EQ(all[1].target, "/api/v1/apps/app_1/deploy");
    EXPECT_EQ(all[1].body, "");
    // The deploy has an empty body and carries no Content-Type.
    EXPECT_FALSE(all[1].hasHeader("Content-Type"));
    // Only the -project case has more than three arguments. Its deploy carries p2, although env
    // refuses those same words.
    EXPECT_EQ(all[1].header("X-Project-ID"), c.args.size() > 3 ? "p2" : "proj_1");
  }

  // With no count, the usage message wins even when unlinked, so the usage check comes before app
  // resolution.
  RunResult usage = runUnlinked({"scale"});
  EXPECT_EQ(usage.exitCode, 1);
  EXPECT_EQ(usage.err, "usage: vorlik scale N [-app NAME]\n");
  // The app is resolved before the number is read.
  RunResult order = runUnlinked({"scale", "three"});
  EXPECT_EQ(order.err, kNoApp);

  // A refused PATCH stops before the deploy request.
  s.fake.clearRequests();
  // A 422 whose body has a message field but no error field shows that message.
  s.fake.route("PATCH", "/api/v1/apps/app_1", {Reply{422, R"({"message":"too many"})"}});
  RunResult refused = s.sb.run({"scale", "900"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "PATCH /api/v1/apps/app_1: too many\n");
  // No deploy request follows the failed PATCH.
  EXPECT_THAT(s.fake.requestsTo("POST", "/api/v1/apps/app_1/deploy"), IsEmpty());
}

// Logs arrive as a JSON object holding a logs string. Piped, the lines print as they are, with
// trailing blank lines dropped. On a terminal the leading [..] stamp is dim, the rest of the WARN
// line is yellow (33) and the Error line is red (31). Bodies without a string logs field print
// raw.
TEST_F(AppCommands, LogsPaintedOnATerminalPlainInAPipe) {
  s.fake.route("GET", "/api/v1/apps/app_1/logs",
               {Reply{200, R"({"logs":"[12:00:01] WARN disk low\nplain line\nError: boom\n\n"})"}});
  RunResult piped = s.sb.run({"logs"});
  ASSERT_EQ(piped.exitCode, 0) << piped;
  // The empty line from the trailing "\n\n" is gone.
  EXPECT_EQ(piped.out, "[12:00:01] WARN disk low\nplain line\nError: boom\n");

  // Extra words and a -project option leave the output unchanged.
  RunResult tty = s.sb.runPty({"logs", "ignored", "-project", "p"});
  ASSERT_EQ(tty.exitCode, 0) << tty;
  EXPECT_EQ(tty.terminal,
            "\x1b[2m[12:00:01]\x1b[0m\x1b[33m WARN disk low\x1b[0m\n"
            "plain line\n"
            "\x1b[31mError: boom\x1b[0m\n");

  // With NO_COLOR set, the terminal shows exactly the piped text.
  RunResult noColour = s.sb.runPty({"logs"}, {.env = {{"NO_COLOR", "1"}}});
  EXPECT_EQ(noColour.terminal, piped.out);

  struct Case {
    const char* body;
    bool json;
    const char* want;
  } raw[] = {
      {R"({"logs":"a\nb"})", true, "{\"logs\":\"a\\nb\"}\n"},
      {R"(  {"logs":""}  )", false, "{\"logs\":\"\"}\n"},
      {"\n  not json at all \n", false, "not json at all\n"},
      {R"({"logs":42})", false, "{\"logs\":42}\n"},
  };
  // -json prints the body raw, even on a terminal. A non-string logs value, an empty logs string,
  // or a body that is not JSON is printed as received, trimmed, with one newline.
  for (const auto& c : raw) {
    s.fake.route("GET", "/api/v1/apps/app_1/logs", {Reply::text(200, c.body)});
    RunResult r = c.json ? s.sb.runPty({"logs", "-json"}) : s.sb.run({"logs"});
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(c.json ? r.terminal : r.out, c.want) << c.body;
  }
}

// An opener on PATH that reports the URL it was given to the fake.
constexpr const char* kReportingOpener = R"SH(#!/bin/sh
curl -s -X POST --data-binary "$1" "$REPORT_URL" >/dev/null
)SH";

// A script named xdg-open, first on PATH, posts the URL it receives to the fake. This shows the
// program starts an opener with the URL when DISPLAY is set, and still prints the URL either way.
TEST_F(AppCommands, OpenPrintsTheURLAndStartsTheOpener) {
  TempDir bin;
  // Mode 0755 makes the script executable, so the PATH lookup finds it.
  bin.write("xdg-open", kReportingOpener, 0755);
  s.fake.route("POST", "/opener-report", {Reply{200, "{}"}});
  s.fake.route("GET", "/api/v1/apps/app_1/ingress-url",
               {Reply{200, R"({"url":"https://web.1-2-3-4.sslip.io","internal_endpoint":"x"})"}});

  RunResult opened =
      s.sb.run({"open"}, {.env = {{"DISPLAY", ":99"},
                                  {"REPORT_URL", s.fake.url() + "/opener-report"},
                                  {"PATH", bin.path() + ":" + s.sb.environment().at("PATH")}}});
  ASSERT_EQ(opened.exitCode, 0) << opened;
  EXPECT_EQ(opened.out, "https://web.1-2-3-4.sslip.io\n");
  // The report can arrive after the run returns, so the test waits up to 30 seconds for it.
  ASSERT_TRUE(s.fake.waitFor("POST", "/opener-report", 1, 30s));
  EXPECT_EQ(s.fake.requestsTo("POST", "/opener-report")[0].body, "https://web.1-2-3-4.sslip.io");

  // Without a display there is nothing to start; the URL is still the result.
  RunResult tty = s.sb.runPty({"open"});
  ASSERT_EQ(tty.exitCode, 0) << tty;
  // On a terminal the URL is bold cyan; with -json it is the bare URL.
  EXPECT_EQ(tty.terminal, "\x1b[1m\x1b[36mhttps://web.1-2-3-4.sslip.io\x1b[0m\n");
  RunResult ttyJson = s.sb.runPty({"open", "-json"});
  EXPECT_EQ(ttyJson.terminal, "https://web.1-2-3-4.sslip.io\n");

  struct Case {
    const char* body;
    int exit;
    const char* out;
    const char* err;
  } cases[] = {
      {R"({"url":"","internal_endpoint":"web.svc:8080"})", 0, "Internal only: web.svc:8080\n", ""},
      {R"({"url":""})", 1, "", "no public URL for this app yet\n"},
      {R"({"url":5,"internal_endpoint":"web.svc"})", 1, "", "no public URL for this app yet\n"},
      {"<html>", 1, "", "no public URL for this app yet\n"},
  };
  // An empty url with an internal endpoint prints "Internal only". A non-string url, or a body
  // that is not JSON, fails the whole decode, so even a present internal_endpoint is not used.
  for (const auto& c : cases) {
    s.fake.route("GET", "/api/v1/apps/app_1/ingress-url", {Reply{200, c.body}});
    RunResult r = s.sb.run({"open"});
    EXPECT_EQ(r.exitCode, c.exit) << r;
    EXPECT_EQ(r.out, c.out) << c.body;
    EXPECT_EQ(r.err, c.err) << c.body;
  }
}

// An id given by -app is percent-encoded into one path segment. '/', '?', '#', '%' and space are
// escaped, while ';' and '=' stay, and dots inside a longer id are kept. Ids that are exactly ".."
// or empty are refused after the list lookup and before any app path is requested.
TEST_F(AppCommands, AppIdentifiersArriveAsOneSegment) {
  s.fake.route("GET", "/api/v1/apps",
               {Reply{200, R"({"apps":[{"id":"..","name":"dots"},{"id":"","name":"blank"}]})"}});
  struct Case {
    std::vector<std::string> args;
    std::string target;
  } cases[] = {
      {{"redeploy", "-app", "app_a/b?c#d%e f"}, "/api/v1/apps/app_a%2Fb%3Fc%23d%25e%20f/deploy"},
      {{"logs", "-app", "app_../../admin"}, "/api/v1/apps/app_..%2F..%2Fadmin/logs"},
      {{"open", "-app", "app_x;y=1"}, "/api/v1/apps/app_x;y=1/ingress-url"},
  };
  for (const auto& c : cases) {
    s.fake.clearRequests();
    // The exit status is not checked; only the target of the single request matters.
    s.sb.run(c.args);
    auto all = s.fake.requests();
    ASSERT_EQ(all.size(), 1u) << c.target;
    EXPECT_EQ(all[0].target, c.target);
  }

  // A link whose id holds dot segments is encoded too.
  s.sb.work.write("dotted/.vorlik/config.json", R"({"app_id":"../admin"})");
  s.fake.clearRequests();
  s.sb.run({"env"}, {.cwd = "dotted"});
  ASSERT_EQ(s.fake.requests().size(), 1u);
  EXPECT_EQ(s.fake.requests()[0].target, "/api/v1/apps/..%2Fadmin");

  // Ids that a server would fold away are refused before anything reaches the app's paths.
  for (const char* name : {"dots", "blank"}) {
    s.fake.clearRequests();
    RunResult r = s.sb.run({"redeploy", "-app", name});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, HasSubstr("invalid identifier"));
    // Only the list request is sent.
    ASSERT_EQ(s.fake.requests().size(), 1u);
    EXPECT_EQ(s.fake.requests()[0].target, "/api/v1/apps");
  }
}

// Plain confirmations carry no colour codes: each command's terminal output equals its piped
// output byte for byte.
TEST_F(AppCommands, PlainOutputsAreTheSameOnATerminal) {
  s.fake.route("GET", "/api/v1/apps/app_1", {Reply{200, R"({"env":{"A":"1","B":"2"}})"}});
  s.fake.route("PATCH", "/api/v1/apps/app_1", {Reply{200, "{}"}});
  s.fake.route("POST", "/api/v1/apps/app_1/deploy", {Reply{200, "{}"}});
  s.fake.route("GET", "/api/v1/apps/app_1/ingress-url",
               {Reply{200, R"({"internal_endpoint":"web.svc:8080"})"}});
  s.fake.route("DELETE", "/api/v1/apps/app_1/domains/shop.example.com", {Reply{204, ""}});
  struct Case {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {{"env"}, "A=1\nB=2\n"},
      {{"env", "C=3", "A-"}, "Set C\nUnset A\nRun `vorlik redeploy` to roll the change out.\n"},
      {{"scale", "2"}, "Scaled app_1 to 2 replicas.\n"},
      {{"redeploy"}, "Deployed app_1\n"},
      {{"open"}, "Internal only: web.svc:8080\n"},
      {{"domain", "rm", "shop.example.com"}, "Removed shop.example.com\n"},
  };
  for (const auto& c : cases) {
    RunResult piped = s.sb.run(c.args);
    ASSERT_EQ(piped.exitCode, 0) << piped;
    EXPECT_EQ(piped.out, c.out);
    RunResult tty = s.sb.runPty(c.args);
    ASSERT_EQ(tty.exitCode, 0) << tty;
    EXPECT_EQ(tty.terminal, c.out);
  }
}

// Resource ids in the apps and db commands are encoded as one segment, just as app ids are. A '.'
// inside a longer id (db.x) passes, and '=' stays. ".", ".." and "" on their own are refused
// before anything is sent. The api command sends its path unchanged.
TEST(ResourceIdentifiers, ArriveAsOneSegmentOrAreRefused) {
  SignedIn s;
  struct Case {
    std::vector<std::string> args;
    const char* method;
    const char* target;
  } cases[] = {
      {{"apps", "get", "../../admin/x"}, "GET", "/api/v1/apps/..%2F..%2Fadmin%2Fx"},
      {{"apps", "get", "app_1"}, "GET", "/api/v1/apps/app_1"},
      {{"apps", "restart", "a b"}, "POST", "/api/v1/apps/a%20b/restart"},
      {{"apps", "update", "x?y=1", "name=z"}, "PATCH", "/api/v1/apps/x%3Fy=1"},
      {{"apps", "delete", "50%#", "-y"}, "DELETE", "/api/v1/apps/50%25%23"},
      {{"db", "get", "db_1/credentials"}, "GET", "/api/v1/databases/db_1%2Fcredentials"},
      {{"db", "credentials", "db.x"}, "GET", "/api/v1/databases/db.x/credentials"},
      // The raw command sends the path the user wrote.
      {{"api", "GET", "/api/v1/apps/a%2Fb?x=1"}, "GET", "/api/v1/apps/a%2Fb?x=1"},
  };
  for (const auto& c : cases) {
    s.fake.clearRequests();
    s.sb.run(c.args);
    auto all = s.fake.requests();
    ASSERT_EQ(all.size(), 1u) << c.target;
    EXPECT_EQ(all[0].method, c.method);
    EXPECT_EQ(all[0].target, c.target);
  }

  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"apps", "get", ".."},
                                             {"apps", "get", "."},
                                             {"apps", "get", ""},
                                             {"apps", "restart", ".."},
                                             {"apps", "update", ".", "a=1"},
                                             {"apps", "delete", "..", "-y"},
                                             {"db", "credentials", ""}}) {
    s.fake.clearRequests();
    RunResult r = s.sb.run(args);
    EXPECT_EQ(r.exitCode, 1) << r;
    // args[2] is the identifier in every refused case.
    EXPECT_EQ(r.err, "invalid identifier \"" + args[2] + "\" — it would address another path\n");
    EXPECT_THAT(s.fake.requests(), IsEmpty()) << args[1] << " " << args[2];
  }
}

// Requests without a body omit Content-Type. The raw api command adds a JSON body with that header
// only when given key=value fields. a=1 goes out as the number 1, not a string.
TEST(RequestsWithoutBody, CarryNoContentType) {
  SignedIn s;
  s.sb.work.write(".vorlik/config.json", R"({"app_id":"app_1"})");
  s.fake.route("POST", "/api/v1/apps/app_1/deploy", {Reply{200, "{}"}});
  s.fake.route("POST", "/x", {Reply{200, "{}"}});
  ASSERT_EQ(s.sb.run({"redeploy"}).exitCode, 0);
  ASSERT_EQ(s.sb.run({"api", "POST", "/x"}).exitCode, 0);
  ASSERT_EQ(s.sb.run({"api", "POST", "/x", "a=1"}).exitCode, 0);
  auto deploy = s.fake.requestsTo("POST", "/api/v1/apps/app_1/deploy");
  auto raw = s.fake.requestsTo("POST", "/x");
  ASSERT_EQ(deploy.size(), 1u);
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_FALSE(deploy[0].hasHeader("Content-Type"));
  EXPECT_FALSE(raw[0].hasHeader("Content-Type"));
  EXPECT_EQ(raw[0].body, "");
  EXPECT_EQ(raw[1].header("Content-Type"), "application/json");
  EXPECT_EQ(raw[1].body, R"({"a":1})");
}

}  // namespace
}  // namespace vorlik::test
