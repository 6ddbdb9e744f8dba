// `vorlik logs` with a query end to end: -n, -since, -until, -grep and -json against the fake
// control plane.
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

// The link names app_1, so every `logs` run here reads /api/v1/apps/app_1/logs.
struct LogQueries : ::testing::Test {
  SignedIn s;
  LogQueries() { s.sb.work.write(".vorlik/config.json", R"({"app_id":"app_1"})"); }
  void logs(const std::string& text) {
    // `text` is pasted unescaped into a JSON string, so callers write each newline as the two
    // characters backslash and n, as "\\n" below does.
    s.fake.route("GET", "/api/v1/apps/app_1/logs", {Reply{200, R"({"logs":")" + text + R"("})"}});
  }
};

TEST_F(LogQueries, FiltersWhatTheControlPlaneReturns) {
  const std::string a = "2020-01-01T00:00:00Z boot";
  const std::string b = "2020-01-01T00:05:00Z error: disk";
  const std::string c = "2020-01-01T00:09:00Z error: net";
  logs(a + "\\n" + b + "\\n" + c + "\\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"logs", "-n", "1"}, c + "\n"},
      {{"logs", "-grep", "error"}, b + "\n" + c + "\n"},
      {{"logs", "--grep=error", "-n=1"}, c + "\n"},
      {{"logs", "-since", "2020-01-01T00:01:00Z", "-until", "2020-01-01T00:06:00Z"}, b + "\n"},
      {{"logs", "-since", "2020-01-01T01:00:00+01:00", "-grep", "net"}, c + "\n"},
      {{"-json", "logs", "-grep", "disk"},
       R"({"line":"error: disk","time":"2020-01-01T00:05:00Z"})"
       "\n"},
  };
  for (const Case& k : cases) {
    RunResult r = s.sb.run(k.args);
    EXPECT_EQ(r.exitCode, 0) << r;
    // The last argument tells the cases apart in a failure message.
    EXPECT_EQ(r.out, k.out) << k.args.back();
    EXPECT_EQ(r.err, "");
  }
  // Without a query, -json is still the answer as it came.
  RunResult raw = s.sb.run({"-json", "logs"});
  // With no query the body is passed through as received, followed by one newline.
  EXPECT_EQ(raw.out, R"({"logs":")" + a + "\\n" + b + "\\n" + c + "\\n\"}\n");
}

TEST_F(LogQueries, LinesWithoutTimesAreNotFilteredByTime) {
  logs("plain one\\nplain two\\n");
  // "10m" is a relative -since. The lines have no leading timestamp, so the time filter keeps them
  // all while -grep still applies, and a note goes to standard error.
  RunResult r = s.sb.run({"logs", "-since", "10m", "-grep", "two"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "plain two\n");
  EXPECT_EQ(r.err, "-since and -until filter nothing here: these log lines carry no time.\n");
}

// Invalid flags or patterns end with exit code 1 before any request, so the fake, which has no
// route here, is never reached.
TEST_F(LogQueries, ABadQuerySendsNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"logs", "-grep", "(x"}, "-grep: \"(x\" is not a pattern (missing ): (x)\n"},
      {{"logs", "-n", "many"}, "-n needs a count of lines, got \"many\"\n"},
      {{"logs", "-since"}, "-since needs a value\n"},
  };
  for (const Case& c : cases) {
    RunResult r = s.sb.run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.err, c.err);
    // requests() is never cleared, so staying empty after every case shows that no case sent
    // anything.
    EXPECT_THAT(s.fake.requests(), IsEmpty());
  }
}

}  // namespace
}  // namespace vorlik::test
