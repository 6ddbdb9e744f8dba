// Text from the control plane on a terminal: shown, never obeyed; in a pipe, byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "support/fake_control_plane.h"
#include "support/run_vorlik.h"
#include "support/signed_in.h"

namespace vorlik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Retitles the window, clears the screen and homes the cursor, then rings the bell.
constexpr const char* kHostileJson = R"(\u001b]0;owned\u0007\u001b[2J\u001b[Hfake\u0007)";
constexpr const char* kHostileRaw = "\x1b]0;owned\x07\x1b[2J\x1b[Hfake\x07";
constexpr const char* kHostileShown = "\\x1b]0;owned\\x07\\x1b[2J\\x1b[Hfake\\x07";

// Text of the control plane that reaches a person through a command: on a terminal, with and
// without colour, it is shown escaped; in a pipe it passes byte for byte.
TEST(TerminalInjection, ShownEscapedOnATerminalAndRawInAPipe) {
  struct Case {
    const char* name;
    const char* path;
    Reply reply;
    std::vector<std::string> args;
    bool fails;                 // the text arrives as an error, on standard error
    std::string before, after;  // what surrounds the text on its line
    // With colour on: the line is still uncoloured / the program prints no colour at all.
    bool plainLineInColour, noColourAtAll;
  };
  const Case cases[] = {
      {"app name in a list",
       "/api/v1/apps",
       Reply{200, std::string(R"({"apps":[{"id":"app_1","name":")") + kHostileJson +
                      R"(","replicas":1},{"id":"app_2","name":"web","replicas":2}]})"},
       {"apps", "list"},
       false,
       "app_1  ",
       "  1\n",
       false,
       false},
      {"error of the control plane",
       "/api/v1/apps",
       Reply{500, std::string(R"({"error":"busy )") + kHostileJson + R"("})"},
       {"apps", "list"},
       true,
       "busy ",
       "\n",
       true,
       true},
      {"whoami field",
       "/api/v1/auth/me",
       Reply{200, std::string(R"({"id":"usr_1","email":"a@b.c","name":")") + kHostileJson +
                      R"(","project_id":"proj_1"})"},
       {"whoami"},
       false,
       "  name     ",
       "\n",
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignedIn s;
    s.fake.route("GET", c.path, {c.reply});
    auto ended = [&](const RunResult& r) {
      EXPECT_EQ(r.exitCode != 0, c.fails) << r;
      EXPECT_EQ(r.signal, 0) << r;
    };

    RunResult plain = s.sb.runPty(c.args, {.stderrTerminal = c.fails, .env = {{"NO_COLOR", "1"}}});
    ended(plain);
    EXPECT_THAT(plain.terminal, HasSubstr(c.before + kHostileShown + c.after));
    EXPECT_THAT(plain.terminal, Not(HasSubstr("\x1b")));
    EXPECT_THAT(plain.terminal, Not(HasSubstr("\x07")));

    // Coloured, the escapes stay inert.
    RunResult coloured = s.sb.runPty(c.args, {.stderrTerminal = c.fails});
    ended(coloured);
    EXPECT_THAT(coloured.terminal, HasSubstr(kHostileShown));
    if (c.plainLineInColour) {
      EXPECT_THAT(coloured.terminal, HasSubstr(c.before + kHostileShown + c.after));
    }
    if (c.noColourAtAll) {
      EXPECT_THAT(coloured.terminal, Not(HasSubstr("\x1b")));
    }
    EXPECT_THAT(coloured.terminal, Not(HasSubstr("\x1b]")));
    EXPECT_THAT(coloured.terminal, Not(HasSubstr("\x1b[2J")));
    EXPECT_THAT(coloured.terminal, Not(HasSubstr("\x07")));

    RunResult piped = s.sb.run(c.args);
    ended(piped);
    EXPECT_THAT(c.fails ? piped.err : piped.out, HasSubstr(c.before + kHostileRaw + c.after));
  }
}

TEST(TerminalInjection, AnEscapedAppNameKeepsTheTableAlignedAndTheProgramsColours) {
  SignedIn s;
  s.fake.route("GET", "/api/v1/apps",
               {Reply{200, std::string(R"({"apps":[{"id":"app_1","name":")") + kHostileJson +
                               R"(","replicas":1},{"id":"app_2","name":"web","replicas":2}]})"}});
  RunResult tty = s.sb.runPty({"apps", "list"}, {.env = {{"NO_COLOR", "1"}}});
  ASSERT_EQ(tty.exitCode, 0) << tty;
  // Widths count what is shown, so the next row lines up under the escaped name.
  size_t shownWidth = std::string(kHostileShown).size();
  EXPECT_THAT(tty.terminal, HasSubstr("app_2  web" + std::string(shownWidth - 3 + 2, ' ') + "2\n"));

  RunResult coloured = s.sb.runPty({"apps", "list"});
  ASSERT_EQ(coloured.exitCode, 0) << coloured;
  EXPECT_THAT(coloured.terminal, HasSubstr("\x1b[36mapp_1\x1b[0m"));

  // Machine output stays as received, on a terminal too.
  RunResult json = s.sb.runPty({"apps", "list", "-json"});
  ASSERT_EQ(json.exitCode, 0) << json;
  EXPECT_THAT(json.terminal, HasSubstr(kHostileJson));
}

struct LinkedApp : SignedIn {
  LinkedApp() {
    sb.work.write(".vorlik/config.json",
                  R"({"project_id":"proj_1","app_id":"app_1","name":"web"})");
  }
};

// A build log line in green that also tries to clear the screen and retitle the window.
constexpr const char* kLogJson =
    R"(\u001b[32mStep 1/2 : FROM node\u001b[0m\u001b[2J\u001b]0;owned\u0007\rdone\n)";

TEST(TerminalInjection, BuildLogLinesKeepTheirColourAndLoseEverythingElse) {
  LinkedApp s;
  s.fake.route("GET", "/api/v1/apps/app_1/events", {Reply{200, R"({"events":[]})"}});
  s.fake.route("GET", "/api/v1/apps/app_1/status", {Reply{200, R"({"status":"pending"})"}});
  s.fake.route("GET", "/api/v1/apps/app_1/build-log",
               {Reply{200, std::string(R"({"status":"building","log":")") + kLogJson + "\"}"}});
  s.fake.route("GET", "/api/v1/apps/app_1/deployments",
               {Reply{200, R"({"deployments":[{"id":"dpl_7","status":"active"}]})"}});
  RunResult tty = s.sb.runPty({"status"}, {.steps = {Step{.waitFor = "done", .signal = SIGINT}},
                                           .env = {{"NO_COLOR", "1"}},
                                           .timeout = std::chrono::seconds(30)});
  ASSERT_EQ(tty.exitCode, 0) << tty;
  EXPECT_THAT(tty.terminal, HasSubstr("  \x1b[32mStep 1/2 : FROM node\x1b[0mdone\n"));
  EXPECT_THAT(tty.terminal, Not(HasSubstr("\x1b[2J")));
  EXPECT_THAT(tty.terminal, Not(HasSubstr("\x1b]")));
  EXPECT_THAT(tty.terminal, Not(HasSubstr("\x07")));
}

TEST(TerminalInjection, ContainerLogsKeepTheirColourOnATerminalAndEverythingInAPipe) {
  LinkedApp s;
  s.fake.route("GET", "/api/v1/apps/app_1/logs",
               {Reply{200, std::string(R"({"logs":")") + kLogJson + "\"}"}});
  RunResult tty = s.sb.runPty({"logs"}, {.env = {{"NO_COLOR", "1"}}});
  ASSERT_EQ(tty.exitCode, 0) << tty;
  EXPECT_EQ(tty.terminal, "\x1b[32mStep 1/2 : FROM node\x1b[0mdone\n");

  RunResult piped = s.sb.run({"logs"});
  ASSERT_EQ(piped.exitCode, 0) << piped;
  EXPECT_EQ(piped.out, "\x1b[32mStep 1/2 : FROM node\x1b[0m\x1b[2J\x1b]0;owned\x07\rdone\n");
}

// Machine output read by a person: on a terminal -json changes nothing about what may reach the
// screen; in a pipe every byte stays as the control plane sent it.
TEST(TerminalInjection, UnderJsonOutsideTextIsShownOnATerminalAndRawInAPipe) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::vector<Reply>>> gets;
    bool follow;        // ends on Ctrl+C once "fake" showed
    std::string shown;  // on the terminal
    std::string raw;    // in a pipe
  };
  const std::string hostile = kHostileJson;
  const Case cases[] = {
      {"logs, not decodable",
       {"logs", "-json"},
       {{"/api/v1/apps/app_1/logs", {Reply{200, std::string("boot ") + kHostileRaw}}}},
       false,
       std::string("boot ") + kHostileShown,
       std::string("boot ") + kHostileRaw},
      {"logs followed",
       {"logs", "-f", "-json"},
       {{"/api/v1/apps/app_1/logs",
         {Reply{200, R"({"logs":"boot\n"})"},
          Reply{200, R"({"logs":"boot\n)" + hostile + R"(\n"})"}}}},
       true,
       "\nfake\n",  // a log line keeps only its colours
       kHostileRaw},
      {"status",
       {"status", "-json"},
       {{"/api/v1/apps/app_1/status", {Reply{200, R"({"status":"running"})"}}},
        {"/api/v1/apps/app_1/events",
         {Reply{200,
                R"({"events":[{"type":"Warning","reason":"R","message":")" + hostile + R"("}]})"}}},
        {"/api/v1/apps/app_1/build-log", {Reply{200, R"({"status":"success","log":""})"}}},
        {"/api/v1/apps/app_1/deployments", {Reply{200, R"({"deployments":[]})"}}}},
       true,
       std::string("[Warning] R: ") + kHostileShown,
       std::string("[Warning] R: ") + kHostileRaw},
      {"open",
       {"open", "-json"},
       {{"/api/v1/apps/app_1/ingress-url",
         {Reply{200, R"({"url":"https://web.example/)" + hostile + R"("})"}}}},
       false,
       std::string("https://web.example/") + kHostileShown,
       std::string("https://web.example/") + kHostileRaw},
      {"db env",
       {"db", "env", "-json"},
       {{"/api/v1/databases", {Reply{200, R"({"databases":[{"id":"db_1","slug":"web-db"}]})"}}},
        {"/api/v1/databases/db_1/credentials",
         {Reply{200, R"({"uri":"postgresql://u:p@h/)" + hostile + R"("})"}}}},
       false,
       std::string("DATABASE_URL=postgresql://u:p@h/") + kHostileShown,
       std::string("DATABASE_URL=postgresql://u:p@h/") + kHostileRaw},
      {"env",
       {"env", "-json"},
       {{"/api/v1/apps/app_1", {Reply{200, R"({"id":"app_1","env":{"A":"\u009b2J fake"}})"}}}},
       false,
       // The JSON writer escapes C0 controls itself; a C1 control it leaves, a screen obeys.
       R"("A": "\u009b2J fake")",
       "\"A\": \"\xc2\x9b"
       "2J fake\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedApp s;
    for (const auto& [path, replies] : c.gets) {
      s.fake.route("GET", path, replies);
    }
    std::vector<Step> steps;
    if (c.follow) {
      steps.push_back(
          Step{.waitFor = "fake", .signal = SIGINT, .timeout = std::chrono::seconds(30)});
    }
    RunResult tty = s.sb.runPty(c.args, {.steps = steps, .timeout = std::chrono::seconds(60)});
    ASSERT_EQ(tty.exitCode, 0) << tty;
    EXPECT_THAT(tty.terminal, HasSubstr("fake"));
    EXPECT_THAT(tty.terminal, Not(HasSubstr("\x1b]")));
    EXPECT_THAT(tty.terminal, Not(HasSubstr("\x1b[2J")));
    EXPECT_THAT(tty.terminal, Not(HasSubstr("\x07")));
    EXPECT_THAT(tty.terminal, Not(HasSubstr("\xc2\x9b")));
    EXPECT_THAT(tty.terminal, HasSubstr(c.shown));

    // Each run starts from the first answer again.
    for (const auto& [path, replies] : c.gets) {
      s.fake.route("GET", path, replies);
    }
    RunResult piped = s.sb.run(c.args, {.steps = steps, .timeout = std::chrono::seconds(60)});
    ASSERT_EQ(piped.exitCode, 0) << piped;
    EXPECT_THAT(piped.out, HasSubstr(c.raw));
  }
}

}  // namespace
}  // namespace vorlik::test
