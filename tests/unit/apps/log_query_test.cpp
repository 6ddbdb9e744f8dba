/*
 * Exercises the log query layer. splitStamp peels a leading RFC 3339 time off a line.
 * parseLogQuery and setLogQueryValue turn -n, -since, -until and -grep into a LogQuery.
 * applyLogQuery filters a list of lines by time window, pattern and count. newestWithin trims the
 * newest lines to a byte budget, and logLineJson renders one line as JSON. Every call is given the
 * fixed kNow, so relative durations such as 10m resolve to fixed instants and expectations can be
 * written as kNow minus a duration.
 */
#include "apps/log_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlik {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// 2026-12-17T10:00:00Z
const LogTime kNow = std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) + hours(10);

// Each case gives a line, the time expected from its leading stamp and the text left after it. A
// refused stamp yields no time and the whole line, unchanged, as text. Offsets are brought to UTC:
// 11:30 at +01:30 and 08:00 at -02:00 both land on kNow.
TEST(SplitStamp, ReadsAnRfc3339TimeAtTheStart) {
  struct Case {
    const char* line;
    std::optional<LogTime> time;
    const char* text;
  } cases[] = {
      {"2026-12-17T10:00:00Z hello", kNow, "hello"},
      {"2026-12-17T10:00:00.123456Z x", kNow, "x"},
      {"2026-12-17T11:30:00+01:30 x", kNow, "x"},
      {"2026-12-17T08:00:00-02:00 x", kNow, "x"},
      {"2026-12-17T10:00:00Z", kNow, ""},
      {"2026-02-30T10:00:00Z x", std::nullopt, "2026-02-30T10:00:00Z x"},
      {"2026-12-17T24:00:00Z x", std::nullopt, "2026-12-17T24:00:00Z x"},
      {"2026-12-17 10:00:00Z x", std::nullopt, "2026-12-17 10:00:00Z x"},
      {"2026-12-17T10:00:00Zx", std::nullopt, "2026-12-17T10:00:00Zx"},
      {"2026-12-17T10:00:00", std::nullopt, "2026-12-17T10:00:00"},
      {"2026-12-17T10:00:00+1:00 x", std::nullopt, "2026-12-17T10:00:00+1:00 x"},
      {"[2026-12-17T10:00:00Z] x", std::nullopt, "[2026-12-17T10:00:00Z] x"},
      {"2026", std::nullopt, "2026"},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    StampedLine s = splitStamp(c.line);
    // Taken together, the cases show what a stamp needs: it must end the line or be followed by a
    // space (Zx fails), it must carry an offset with two-digit hours, and it must start the line.
    // An impossible date or hour 24 is refused rather than rolled over.
    EXPECT_EQ(s.time, c.time) << c.line;
    EXPECT_EQ(s.text, c.text) << c.line;
  }
}

TEST(ParseLogQuery, ReadsEachFlagAndRefusesBadValues) {
  // Flags are read with one or two dashes, with the value either joined by = or given as the next
  // word. Parsing still succeeds with -f and a trailing plain word present.
  auto q =
      parseLogQuery(std::vector<std::string>{"-n", "5", "--since=10m", "-until",
                                             "2026-12-17T09:59:00Z", "-grep=er+or", "-f", "stray"},
                    kNow);
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(q->last, 5u);
  EXPECT_EQ(q->since, kNow - minutes(10));
  // -until took an absolute time one minute before kNow, so it compares equal to kNow - 1m.
  EXPECT_EQ(q->until, kNow - minutes(1));
  EXPECT_EQ(q->grep, "er+or");
  // filters() turns true once a limiting field is set; a query read from just -f x leaves it
  // false.
  EXPECT_TRUE(q->filters());
  auto none = parseLogQuery(std::vector<std::string>{"-f", "x"}, kNow);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->filters());

  // Each bad list must fail, and only the start of the error text is compared, so messages may
  // carry more after the prefix. -n=-1 shows a negative count is refused, and -until refuses a
  // relative duration such as -5m that -since would take.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } bad[] = {
      {{"-n"}, "-n needs a value"},
      {{"-n", "x"}, "-n needs a count of lines, got \"x\""},
      {{"-n=-1"}, "-n needs a count of lines"},
      {{"-since", "yesterday"}, "-since needs a time (RFC 3339) or a duration"},
      {{"-until", "-5m"}, "-until needs a time"},
      {{"-grep", "a(b"}, "-grep: \"a(b\" is not a pattern"},
      {{"-grep="}, "-grep: \"\" is not a pattern"},
  };
  for (const Case& c : bad) {
    auto got = parseLogQuery(c.args, kNow);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text().substr(0, std::string(c.error).size()), c.error)
        << got.error().text();
  }
}

TEST(ApplyLogQuery, WindowPatternAndCountInThatOrder) {
  // Lines run oldest to newest. The first has no stamp at all, and "  at frame 1" is an unstamped
  // continuation of the 09:30 error.
  std::vector<std::string> lines = {
      "before any stamp",
      "2026-12-17T09:00:00Z boot",
      "2026-12-17T09:30:00Z error: one",
      "  at frame 1",
      "2026-12-17T09:50:00Z ok",
      "2026-12-17T09:55:00Z error: two",
      "2026-12-17T10:00:00Z error: three",
  };
  auto run = [&](LogQuery q) { return applyLogQuery(lines, q).lines; };
  EXPECT_EQ(run({.last = 2}), (std::vector<std::string>(lines.end() - 2, lines.end())));
  EXPECT_EQ(run({.last = 0}), std::vector<std::string>{});
  // The unstamped first line is dropped here but kept by -until below, so lines before any stamp
  // behave as older than the first stamped one.
  EXPECT_EQ(run({.since = kNow - minutes(30)}),
            (std::vector<std::string>(lines.begin() + 2, lines.end())))
      << "a line without a stamp goes with the one before it";
  EXPECT_EQ(run({.until = kNow - hours(1)}),
            (std::vector<std::string>{"before any stamp", "2026-12-17T09:00:00Z boot"}));
  EXPECT_EQ(run({.grep = "^\\S+ error"}), (std::vector<std::string>{lines[2], lines[5], lines[6]}));
  // The window from 09:20 leaves five lines, the pattern keeps the three error lines among them,
  // and only then does -n 1 keep the newest.
  EXPECT_EQ(run({.last = 1, .since = kNow - minutes(40), .grep = "error"}),
            std::vector<std::string>{lines[6]});
  // untimed stays false when at least one line carries a stamp.
  EXPECT_FALSE(applyLogQuery(lines, {.since = kNow}).untimed);

  std::vector<std::string> plain = {"a", "b"};
  QueryResult r = applyLogQuery(plain, {.since = kNow});
  EXPECT_TRUE(r.untimed);
  EXPECT_EQ(r.lines, plain) << "lines without times are not filtered by time";
}

TEST(NewestWithin, KeepsTheNewestWholeLinesThatFit) {
  const std::vector<std::string> lines = {"aaaa", "bb", "cc"};  // 5 + 3 + 3 bytes with breaks
  // Each line costs its length plus one for its break, and the budget is spent from the newest
  // line backwards. With budget 5, cc takes 3 and leaves 2, too few for bb's 3, so bb goes whole.
  // Only the newest line is ever cut, from its front.
  struct Case {
    size_t budget;
    std::vector<std::string> kept;
    bool truncated;
  } cases[] = {
      {11, {"aaaa", "bb", "cc"}, false},  // exactly the whole
      {1000, {"aaaa", "bb", "cc"}, false},
      {10, {"bb", "cc"}, true},  // one byte short: the oldest line goes whole
      {6, {"bb", "cc"}, true},
      {5, {"cc"}, true},
      {3, {"cc"}, true},
      {2, {"c"}, true},  // the newest alone is too long: its end is kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    LinesWithin got = newestWithin(lines, c.budget);
    EXPECT_EQ(got.lines, c.kept);
    EXPECT_EQ(got.truncated, c.truncated);
  }
  EXPECT_FALSE(newestWithin({}, 10).truncated);
  // A cut never starts inside a character: "é" is two bytes, and half of it is dropped.
  LinesWithin cut = newestWithin({"xé"}, 2);
  EXPECT_EQ(cut.lines, std::vector<std::string>{""});
  EXPECT_TRUE(cut.truncated);
  // With 3 bytes, the break and both bytes of é fit, so only the x is dropped.
  EXPECT_EQ(newestWithin({"xé"}, 3).lines, std::vector<std::string>{"é"});
}

// The flag name is given without dashes, and an empty result means the value was taken.
TEST(SetLogQueryValue, SetsOneFlagAsTheCommandLineReadsIt) {
  LogQuery q;
  EXPECT_FALSE(setLogQueryValue(q, "since", "10m", kNow));
  EXPECT_EQ(q.since, kNow - minutes(10));
  EXPECT_FALSE(setLogQueryValue(q, "until", "2026-12-17T10:00:00Z", kNow));
  EXPECT_EQ(q.until, kNow);
  EXPECT_FALSE(setLogQueryValue(q, "grep", "(?i)error", kNow));
  EXPECT_EQ(q.grep, "(?i)error");
  auto bad = setLogQueryValue(q, "grep", "(", kNow);
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->text().find("-grep: \"(\" is not a pattern"), std::string::npos) << bad->text();
  EXPECT_EQ(q.grep, "(?i)error") << "a refused value leaves the query as it was";
  EXPECT_TRUE(setLogQueryValue(q, "since", "yesterday", kNow));
}

TEST(LogLineJson, TimeInUtcAndTheLineWithoutItsStamp) {
  // The +01:00 offset is converted, so 11:00 prints as 10:00Z. Quotes in the text are escaped, and
  // a line without a stamp gets a null time.
  EXPECT_EQ(logLineJson("2026-12-17T11:00:00+01:00 GET / \"x\""),
            R"({"line":"GET / \"x\"","time":"2026-12-17T10:00:00Z"})");
  EXPECT_EQ(logLineJson("no time"), R"({"line":"no time","time":null})");
}

}  // namespace
}  // namespace vorlik
