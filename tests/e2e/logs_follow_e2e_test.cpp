// `vorlik logs -f`: the current lines, then what each poll adds, until Ctrl+C.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/fake_control_plane.h"
#include "support/run_vorlik.h"
#include "support/signed_in.h"

namespace vorlik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

std::string logsBody(const std::string& text) {
  // Building the body through Json escapes the newlines in `text`, unlike hand-built string
  // bodies.
  return vorlik::Json{{"logs", text}}.dump();
}

// A linked, signed-in sandbox whose app log starts with `first`.
struct FollowLogs : ::testing::Test {
  SignedIn s;
  // Kept as a member so the JSON test can expect the first answer byte for byte.
  const std::string first = logsBody("boot 1\nready 1\n");
  FollowLogs() { s.sb.work.write(".vorlik/config.json", R"({"app_id":"app_1"})"); }
  // The log grows, then restarts shorter, then grows again.
  void growRestartAndGrow() {
    // Replies are served in turn: the first log, then the log grown by one error line, the same
    // again (nothing new to print), a shorter log that no longer starts with the old one (a
    // restart), and then that log grown.
    s.fake.route("GET", "/api/v1/apps/app_1/logs",
                 {Reply{200, first}, Reply{200, logsBody("boot 1\nready 1\nError: boom\n")},
                  Reply{200, logsBody("boot 1\nready 1\nError: boom\n")},
                  Reply{200, logsBody("boot 2\n")}, Reply{200, logsBody("boot 2\nready 2\n")}});
  }
};

TEST_F(FollowLogs, PrintsNewLinesAndStartsAgainAfterARestartUntilCtrlC) {
  growRestartAndGrow();
  // The step waits until "ready 2" is on the terminal, then types the Ctrl+C character, which the
  // terminal delivers as an interrupt. The run must still exit with code 0.
  RunResult r = s.sb.runPty({"logs", "-f"},
                            {.steps = {{.waitFor = "ready 2", .type = "\x03", .timeout = 30s}}});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The error line is wrapped in red and the restart marker in dim escape codes. The third poll,
  // which brought no new lines, adds nothing between them.
  EXPECT_THAT(r.terminal, StartsWith("boot 1\n"
                                     "ready 1\n"
                                     "\x1b[31mError: boom\x1b[0m\n"
                                     "\x1b[2m— log restarted —\x1b[0m\n"
                                     "boot 2\n"
                                     "ready 2\n"))
      << r;
  // One request per poll: nothing is fetched twice in a row without a pause.
  EXPECT_GE(s.fake.requestsTo("GET", "/api/v1/apps/app_1/logs").size(), 5u);
}

TEST_F(FollowLogs, JsonPrintsTheFirstAnswerThenRawNewLines) {
  growRestartAndGrow();
  // Without a terminal the interrupt is sent as SIGINT directly once "ready 2" appears on standard
  // output.
  RunResult r = s.sb.run({"logs", "-json", "--follow"},
                         {.steps = {{.waitFor = "ready 2", .signal = SIGINT, .timeout = 30s}}});
  ASSERT_EQ(r.exitCode, 0) << r;
  // After the first body and its newline, only new lines follow, raw: no colour, and no restart
  // marker before "boot 2".
  EXPECT_EQ(r.out, first + "\nError: boom\nboot 2\nready 2\n") << r;
}

TEST_F(FollowLogs, AFailedPollEndsWithItsError) {
  s.fake.route("GET", "/api/v1/apps/app_1/logs",
               {Reply{200, first}, Reply{500, R"({"error":"logs are gone"})"}});
  RunResult r = s.sb.run({"logs", "ignored", "--follow"});
  // The 500 on the second poll ends the follow with exit code 1. Standard output holds only the
  // first answer, the server's error text reaches standard error, and exactly two requests show
  // there was no retry.
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.out, "boot 1\nready 1\n") << r;
  EXPECT_THAT(r.err, HasSubstr("logs are gone")) << r;
  EXPECT_EQ(s.fake.requestsTo("GET", "/api/v1/apps/app_1/logs").size(), 2u);
}

}  // namespace
}  // namespace vorlik::test
