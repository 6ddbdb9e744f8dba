// The named outcome of a deploy, the -strict errors made of it, the outcome flags, and the event
// stream that encodes a run's reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/man_page.h"
#include "cli/registry.h"
#include "completion/completion.h"
#include "core/exit_codes.h"
#include "core/outcome.h"
#include "core/run_events.h"
#include "support/fake_clock.h"
#include "util/json.h"
#include "util/text.h"

namespace vorlik::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Each outcome's name maps both ways through outcomeName and outcomeNamed, and strictExitCode
// gives the row's status. outcomeConfirmed holds exactly where that status is 0, so in this table
// only Live and Detached count as confirmed.
TEST(Outcome, EveryNameReadsBackAndStrictStatusesFollowTheTable) {
  const struct {
    Outcome outcome;
    const char* name;
    int strictExit;
  } rows[] = {
      {Outcome::Live, "live", 0},
      {Outcome::Detached, "detached", 0},
      {Outcome::BuildFailed, "build_failed", 4},
      {Outcome::Crashed, "crashed", 5},
      {Outcome::NotReady, "not_ready", 7},
      {Outcome::UrlError, "url_error", 7},
      {Outcome::NoAnswer, "no_answer", 7},
      {Outcome::NoUrl, "no_url", 7},
      {Outcome::StillBuilding, "still_building", 7},
      {Outcome::Interrupted, "interrupted", 130},
      {Outcome::Failed, "failed", 3},
  };
  for (const auto& row : rows) {
    // Labels any failure inside the loop with the row's name, so a broken row is found without
    // counting rows.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcomeName(row.outcome), row.name);
    EXPECT_EQ(outcomeNamed(row.name), row.outcome);
    // A failure keeps the status of its own error (3 here).
    EXPECT_EQ(strictExitCode(row.outcome, 3), row.strictExit);
    // Ties confirmation to strict status 0: an outcome added with status 0 must also read as
    // confirmed, and the reverse.
    EXPECT_EQ(outcomeConfirmed(row.outcome), row.strictExit == 0);
  }
  // Lookup is by the exact lower-case name; other casing and the empty string give no outcome.
  EXPECT_EQ(outcomeNamed("Live"), std::nullopt);
  EXPECT_EQ(outcomeNamed(""), std::nullopt);
}

// strictStatus returns no error for outcomes that count as live and wraps any other in "not live:
// <reason> (<name>)" with the table's status. A Failed outcome's own error is handed back
// unchanged.
TEST(Outcome, StrictStatusNamesTheOutcomeAndKeepsCodes) {
  // Not live without an error of its own: status 7 and its remedy.
  Status e = strictStatus(Outcome::UrlError, "the URL answered HTTP 502 six times", std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "not live: the URL answered HTTP 502 six times (url_error)");
  // exitCodeFor reads the status carried by the error; url_error is one of the five outcomes that
  // share 7.
  EXPECT_EQ(exitCodeFor(e), 7);
  EXPECT_THAT(remedyFor(7), HasSubstr("`vorlik status`"));
  EXPECT_THAT(remedyFor(7), HasSubstr("`vorlik logs`"));
  // A failed build keeps its error and status inside.
  Error built = fail(ExitCode::BuildFailed, Error("build failed"));
  // The wrapped text replaces the build error's own, while status 4 agrees with both the table and
  // ExitCode::BuildFailed.
  e = strictStatus(Outcome::BuildFailed, "build failed", built);
  EXPECT_EQ(e->text(), "not live: build failed (build_failed)");
  EXPECT_EQ(exitCodeFor(e), 4);
  // With no error of its own, Interrupted still takes its status from the table.
  EXPECT_EQ(exitCodeFor(strictStatus(Outcome::Interrupted, "stopped", std::nullopt)), 130);
  // Live, detached and failures come through as they are.
  EXPECT_FALSE(strictStatus(Outcome::Live, "", std::nullopt));
  EXPECT_FALSE(strictStatus(Outcome::Detached, "", std::nullopt));
  Error unreachable = fail(ExitCode::Unreachable, Error("gone"));
  // Failed is not wrapped: the text has no "not live:" prefix and the status is the one fail
  // attached to the error.
  e = strictStatus(Outcome::Failed, "", unreachable);
  EXPECT_EQ(e->text(), "gone");
  EXPECT_EQ(exitCodeFor(e), 3);
}

// Only signed runs of decimal numbers, each with a unit among ns, us, µs, ms, s, m and h, are
// taken, plus a bare 0. "1h30m" sums to 90 minutes and "1.5m" to 90 seconds; unitless numbers,
// blanks, days, exponents, a trailing sign and a value too large for the nanosecond count are
// refused.
TEST(ParseDuration, AcceptsThePlatformsFormOnly) {
  const struct {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"90s", 90s},
      {"10m", 10min},
      {"1h30m", 90min},
      {"1.5m", 90s},
      {"250ms", 250ms},
      {"2us", 2us},
      {"2\u00b5s", 2us},
      {"7ns", 7ns},
      {"0", 0ns},
      {"-5m", -5min},
      {"+3s", 3s},
      {".5s", 500ms},
      {"10", std::nullopt},
      {"", std::nullopt},
      {"s", std::nullopt},
      {"5 m", std::nullopt},
      {"5d", std::nullopt},
      {"1e3s", std::nullopt},
      {"9999999999h", std::nullopt},
      {"3m-", std::nullopt},
  };
  for (const auto& c : cases) {
    // Streams the input text so a failing case names itself.
    EXPECT_EQ(parseDuration(c.text), c.want) << c.text;
  }
}

// OutcomeFlagSet adds -strict, -timeout, -health, -events and -detach to a FlagSet. parse takes
// any text, and read() is where values are checked, returning a usage error with exit status 2.
TEST(OutcomeFlags, ReadsAndRefusesValues) {
  const struct {
    std::vector<std::string> args;
    bool ok;
    std::string error;
  } cases[] = {
      {{"-strict", "-timeout", "90s", "-health", "/healthz", "-events", "-detach"}, true, ""},
      {{"-timeout=0s"}, false, "invalid value \"0s\" for flag -timeout"},
      {{"-timeout", "ten"}, false, "invalid value \"ten\" for flag -timeout"},
      {{"-health", "healthz"}, false, "invalid value \"healthz\" for flag -health"},
      {{"-health", "/a\x1b[2Jb"}, false, "for flag -health: a path starting with /"},
      {{"-health", "/a\x7f"}, false, "for flag -health"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    FlagSet flags("deploy");
    OutcomeFlagSet outcome(flags, "strict help");
    // Parsing succeeds even for the refused values, since checking waits for read().
    ASSERT_TRUE(flags.parse(c.args));
    auto got = outcome.read();
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      // Only the first case is valid, so this checks all of its flags set at once.
      EXPECT_TRUE(got->strict && got->events && got->detach);
      EXPECT_EQ(got->timeout, std::chrono::nanoseconds(90s));
      EXPECT_EQ(got->healthPath, "/healthz");
      // -detach wins over what would otherwise ask to watch.
      EXPECT_FALSE(got->asksToWatch());
    } else {
      // Refusals name the value and the flag: a zero timeout, an unparsable one, a health path
      // without a leading slash, or one holding control bytes.
      EXPECT_THAT(got.error().text(), HasSubstr(c.error));
      // The flag set's usage text follows the message.
      EXPECT_THAT(got.error().text(), HasSubstr("Usage of deploy:\n"));
      EXPECT_EQ(exitCodeFor(got.error()), 2);
    }
  }
  // A fresh set, left unparsed, is used only to read the usage text its flags register; the help
  // passed to the constructor becomes -strict's line.
  FlagSet flags("deploy");
  OutcomeFlagSet outcome(flags, "strict help");
  EXPECT_THAT(flags.usage(), HasSubstr("  -timeout DURATION\n    \tOne DURATION for the whole"));
  EXPECT_THAT(flags.usage(), HasSubstr("  -health PATH\n"));
  EXPECT_THAT(flags.usage(), HasSubstr("  -strict\n    \tstrict help\n"));
}

// The events a stream wrote, one parsed line each.
std::vector<Json> linesOf(const std::string& out) {
  // Blank pieces, such as the one after the final newline, are skipped. A line that fails to parse
  // still takes a slot as an empty Json, so later indices stay aligned.
  std::vector<Json> events;
  for (const std::string& line : split(out, '\n')) {
    if (!line.empty()) {
      auto ev = parseJson(line);
      EXPECT_TRUE(ev) << line;
      events.push_back(ev ? *ev : Json());
    }
  }
  return events;
}

// Each observer call writes one JSON line with a type and a clock time, except onApp, which writes
// nothing but names the app on the events after it. That is why eight calls give seven lines.
// onEnd writes an app's result, and only result() finishes the stream.
TEST(EventStream, EncodesEachReportAsOneLine) {
  std::ostringstream out;
  FakeClock clock;
  EventStream stream(out, clock);
  const RunObserver& o = stream.observer();
  o.onStepStart(7, 10, "Upload");
  o.onCheck(3, "warn", "port differs", "Traffic would be sent elsewhere.");
  o.onCheck(3, "ok", "fine", "");
  // Terminal control bytes and markup in a log line must come out escaped.
  o.onBuildLog("\x1b]0;owned\x07<script>");
  o.onAppLog("listening");
  o.onLiveURL("http://x.example/");
  o.onApp("services/api");
  o.onEnd(RunEnd{.outcome = Outcome::NoUrl,
                 .ok = false,
                 .exitCode = 7,
                 .appID = "app_1",
                 .error = "not live: no public URL yet (no_url)",
                 .cause = "the port is already taken inside the container"});
  std::string text = out.str();
  // Checked on the raw text, since parsing would turn the escapes back into the bytes.
  EXPECT_THAT(text, HasSubstr(R"("line":"\u001b]0;owned\u0007\u003cscript\u003e")"));
  std::vector<Json> ev = linesOf(text);
  ASSERT_EQ(ev.size(), 7u) << text;
  // The time comes from FakeClock's fixed starting point, with milliseconds always written.
  EXPECT_EQ(ev[0], Json::parse(R"({"type":"step","step":7,"of":10,"title":"Upload",
                                  "time":"2023-11-14T22:13:20.000Z"})"));
  EXPECT_EQ(ev[1]["detail"], "Traffic would be sent elsewhere.");
  EXPECT_EQ(ev[1]["level"], "warn");
  // An empty detail leaves the field out rather than writing it empty.
  EXPECT_FALSE(ev[2].contains("detail"));
  EXPECT_EQ(ev[4]["type"], "app_log");
  EXPECT_EQ(ev[5], Json::parse(R"({"type":"url","url":"http://x.example/",
                                  "time":"2023-11-14T22:13:20.000Z"})"));
  // Within a run over several apps every event names its app, the result too.
  EXPECT_EQ(ev[6]["type"], "result");
  EXPECT_EQ(ev[6]["app"], "services/api");
  EXPECT_EQ(ev[6]["outcome"], "no_url");
  EXPECT_EQ(ev[6]["exit_code"], 7);
  EXPECT_EQ(ev[6]["cause"], "the port is already taken inside the container");
  EXPECT_FALSE(stream.finished()) << "an app's result is not the run's";
  // Clearing the app makes the run's own result carry no app field.
  o.onApp("");
  stream.result(RunEnd{.outcome = Outcome::Live, .ok = true});
  EXPECT_TRUE(stream.finished());
  std::vector<Json> all = linesOf(out.str());
  EXPECT_FALSE(all.back().contains("app"));
  // An unset cause is written as null, not omitted.
  EXPECT_TRUE(all.back()["cause"].is_null());
}

// Calls arrive every 10 ms with sent equal to the elapsed milliseconds. Writes therefore happen at
// sent 0, 100, ..., 900 and at the final 1000, eleven in all.
TEST(EventStream, UploadProgressAtMostTenASecondAndAlwaysTheLast) {
  std::ostringstream out;
  FakeClock clock;
  EventStream stream(out, clock);
  const RunObserver& o = stream.observer();
  for (uint64_t sent = 0; sent < 1000; sent += 10) {
    o.onUpload(sent, 1000);
    // The clock moves only here, so throttling depends on these steps and not on real time.
    clock.t += 10ms;
  }
  o.onUpload(1000, 1000);
  std::vector<Json> ev = linesOf(out.str());
  // One second of reports every 10 ms: the first, one per 100 ms after it, and the last.
  ASSERT_EQ(ev.size(), 11u) << out.str();
  EXPECT_EQ(ev.front()["sent"], 0);
  EXPECT_EQ(ev.back()["sent"], 1000);
  EXPECT_EQ(ev.back()["total"], 1000);
}

TEST(EventTime, IsRFC3339InUTC) {
  using std::chrono::system_clock;
  // The time is in UTC with exactly three millisecond digits, even when they are zero.
  EXPECT_EQ(eventTime(system_clock::time_point(1'700'000'000'250ms)), "2023-11-14T22:13:20.250Z");
  EXPECT_EQ(eventTime(system_clock::time_point(0ms)), "1970-01-01T00:00:00.000Z");
}

// The deploy flags and exit statuses 7 and 130 appear as roff .TP entries in the manual, with
// hyphens escaped. The bash, zsh and fish completions offer the flags for deploy and redeploy.
TEST(DeployFlagsListed, InTheManualAndTheCompletionScripts) {
  std::string page = manPage({});
  for (const char* entry :
       {".TP\n\\fB\\-strict\\fR\n", ".TP\n\\fB\\-timeout\\fR \\fIDURATION\\fR\n",
        ".TP\n\\fB\\-health\\fR \\fIPATH\\fR\n", ".TP\n\\fB\\-detach\\fR\n",
        ".TP\n\\fB\\-events\\fR\n", ".TP\n.B 7\nDeploy not confirmed live.\n", ".TP\n.B 130\n"}) {
    EXPECT_NE(page.find(entry), std::string::npos) << entry;
  }
  // All three scripts are built from this one set of tables.
  CompletionTables tables = completionTables();
  EXPECT_THAT(bashCompletion(tables),
              HasSubstr("deploy|redeploy) COMPREPLY=($(compgen -W \"$globals -strict -detach "
                        "-timeout -health -events\""));
  EXPECT_THAT(zshCompletion(tables),
              HasSubstr("'-timeout[one deadline for the whole watch]:duration:'"));
  EXPECT_THAT(fishCompletion(tables),
              HasSubstr("complete -c vorlik -n '__fish_seen_subcommand_from deploy redeploy' -o "
                        "health -r -d 'probe this path of the URL'"));
}

}  // namespace
}  // namespace vorlik::test
