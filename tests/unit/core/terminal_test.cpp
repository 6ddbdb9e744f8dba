/*
 * Tests drive the terminal helpers through a FakeEnv, whose first constructor argument turns
 * colour on and whose second marks stdin as a terminal. paintValue and paintLogLine add ANSI
 * colour only when colour is on and JSON output is off. Stepper prints numbered step headers with
 * indented markers and records each marker for -json reports. ask and confirmDestroy read the fake
 * stdin and decide by the terminal, -y and JSON settings.
 */
#include "core/terminal.h"

#include <gtest/gtest.h>

#include "support/fake_env.h"

namespace vorlik::test {
namespace {

// The ANSI reset that ends every painted span.
const std::string r = "\x1b[0m";

// Run states fall into three colour groups, and ids with an app_ or proj_ prefix share one colour
// with URLs. A bare "app_" with nothing after it, other words and the empty string stay plain.
TEST(PaintValue, ColoursByKind) {
  FakeEnv f(true);
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"Running", "\x1b[32mRunning" + r},
      {"CrashLoopBackOff", "\x1b[31mCrashLoopBackOff" + r},
      {"provisioning", "\x1b[33mprovisioning" + r},
      {"app_", "app_"},
      {"app_x", "\x1b[36mapp_x" + r},
      {"proj_9", "\x1b[36mproj_9" + r},
      {"https://x", "\x1b[36mhttps://x" + r},
      {"ok", "ok"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paintValue(f.env, c.text), c.want) << c.text;
  }
  // JSON output turns colour off even in an env that has it on.
  f.env.options.jsonOutput = true;
  EXPECT_EQ(paintValue(f.env, "Running"), "Running");
}

// A leading bracketed or ISO timestamp is dimmed. The rest, from the blank after the timestamp, is
// coloured by a level word that starts the message, so "3 errors", with no leading level, stays
// plain.
TEST(PaintLogLine, TimestampDimLevelColoured) {
  FakeEnv f(true);
  EXPECT_EQ(paintLogLine(f.env, "[12:00:01] WARN disk low"),
            "\x1b[2m[12:00:01]" + r + "\x1b[33m WARN disk low" + r);
  EXPECT_EQ(paintLogLine(f.env, "2024-01-02T03:04:05.123Z Error: boom"),
            "\x1b[2m2024-01-02T03:04:05.123Z" + r + "\x1b[31m Error: boom" + r);
  EXPECT_EQ(paintLogLine(f.env, "Error at start"), "\x1b[31mError at start" + r);
  EXPECT_EQ(paintLogLine(f.env, "3 errors"), "3 errors");
  FakeEnv plain;
  EXPECT_EQ(paintLogLine(plain.env, "Error at start"), "Error at start");
}

// Markers sit six columns in and details eight, wrapped at the 66-byte limit. A detail before any
// step prints but is not recorded, and one after a marker becomes that entry's Detail, so only the
// two markers are entries.
TEST(Stepper, PrintsAndRecords) {
  FakeEnv f;
  Stepper s(f.env, 3);
  s.detail("before any line");
  s.step("Account");
  s.ok("signed in as a@b.c");
  s.warn("something odd");
  s.detail("A long explanation that goes on and on past the sixty-six byte limit so it wraps.");
  EXPECT_EQ(f.out.str(),
            "        before any line\n"
            "\n[1/3] Account\n"
            "      ✓ signed in as a@b.c\n"
            "      ! something odd\n"
            "        A long explanation that goes on and on past the sixty-six byte\n"
            "        limit so it wraps.\n");
  ASSERT_EQ(s.entries.size(), 2u);
  EXPECT_EQ(s.entries[1].Level, StepLevel::Warn);
  EXPECT_EQ(s.entries[1].Step, "Account");
  // An entry without detail has no detail field in its JSON.
  EXPECT_EQ(encodeJson(entryJson(s.entries[0])),
            R"({"step":"Account","level":"ok","text":"signed in as a@b.c"})");
  EXPECT_NE(encodeJson(entryJson(s.entries[1])).find(",\"detail\":\"A long"), std::string::npos);
}

// did, bad and note map to Fixed, Fail and Note, and the detail attaches to the last marker.
TEST(Stepper, JsonModeRecordsButPrintsNothing) {
  FakeEnv f(true);
  f.env.options.jsonOutput = true;
  Stepper s(f.env, 2);
  s.step("Port");
  s.did("fixed it");
  s.bad("broken");
  s.note("fyi");
  s.detail("why");
  EXPECT_EQ(f.out.str(), "");
  ASSERT_EQ(s.entries.size(), 3u);
  EXPECT_EQ(s.entries[0].Level, StepLevel::Fixed);
  EXPECT_EQ(s.entries[1].Level, StepLevel::Fail);
  EXPECT_EQ(s.entries[2].Level, StepLevel::Note);
  EXPECT_EQ(s.entries[2].Detail, "why");
}

// The level words are what -json reports carry.
TEST(Stepper, EveryLevelHasItsJsonWord) {
  FakeEnv f(true);
  f.env.options.jsonOutput = true;
  Stepper s(f.env, 1);
  s.step("All");
  s.ok("a");
  s.did("b");
  s.warn("c");
  s.bad("d");
  s.note("e");
  std::vector<std::string> words;
  for (const Entry& e : s.entries) {
    words.push_back(entryJson(e)["level"].get<std::string>());
  }
  // The order follows the calls: ok, did, warn, bad, note.
  EXPECT_EQ(words, (std::vector<std::string>{"ok", "fixed", "warn", "fail", "note"}));
}

// The step counter is dimmed, the title bold and the fail marker coloured.
TEST(Stepper, ColouredHeaderAndMarkers) {
  FakeEnv f(true);
  Stepper s(f.env, 10);
  s.step("Port");
  s.bad("no");
  EXPECT_EQ(f.out.str(),
            "\n\x1b[2m[1/10]" + r + " \x1b[1mPort" + r + "\n      \x1b[31m✗" + r + " no\n");
}

// Answers are trimmed and read without regard to case, and an empty line takes the default.
// Anything else, such as "maybe", counts as no even when the default is yes.
TEST(Ask, AnswersAndDefaults) {
  struct Case {
    const char* input;
    bool defaultYes;
    bool want;
  } cases[] = {
      {"\n", true, true},       {"\n", false, false},  {"y\n", false, true},
      {" YES \n", false, true}, {"no\n", true, false}, {"maybe\n", true, false},
  };
  for (const auto& c : cases) {
    // A new env per case keeps input and output from carrying over between cases.
    FakeEnv f(false, /*stdinTTY=*/true);
    f.input(c.input);
    EXPECT_EQ(ask(f.env, "Fix it?", c.defaultYes), c.want) << c.input;
    EXPECT_EQ(f.out.str(), c.defaultYes ? "        Fix it? [Y/n] " : "        Fix it? [y/N] ");
  }
}

// End of input declines whatever the default is, and says so after the prompt.
TEST(Ask, EndOfInputSkips) {
  FakeEnv f(false, true);
  f.input("");
  EXPECT_FALSE(ask(f.env, "Fix it?", true));
  EXPECT_EQ(f.out.str(), "        Fix it? [Y/n] (no answer — skipping)\n");
}

TEST(Ask, NobodyToAskDeclinesSilently) {
  // Mode 0 has no terminal on stdin, mode 1 sets -y and mode 2 sets JSON output. In none of them
  // does ask prompt or print, and -y does not turn ask into a yes.
  for (int mode = 0; mode < 3; ++mode) {
    FakeEnv f(false, /*stdinTTY=*/mode != 0);
    f.input("y\n");
    f.env.options.assumeYes = mode == 1;
    f.env.options.jsonOutput = mode == 2;
    EXPECT_FALSE(ask(f.env, "Fix it?", true)) << mode;
    EXPECT_EQ(f.out.str(), "") << mode;
  }
}

// -y confirms silently. Piped input is refused with a note on stderr, even when it says y. A
// terminal is asked on stdout with a [y/N] prompt, even in JSON mode.
TEST(ConfirmDestroy, YesRefusalAndQuestion) {
  FakeEnv yes;
  yes.env.options.assumeYes = true;
  EXPECT_TRUE(confirmDestroy(yes.env, "Delete app x?"));
  EXPECT_EQ(yes.out.str() + yes.err.str(), "");

  FakeEnv piped;
  piped.input("y\n");
  EXPECT_FALSE(confirmDestroy(piped.env, "Delete app x?"));
  EXPECT_EQ(piped.err.str(), "Refusing to delete without confirmation; pass -y to proceed.\n");

  FakeEnv tty(false, true);
  tty.env.options.jsonOutput = true;
  tty.input("Y\n");
  EXPECT_TRUE(confirmDestroy(tty.env, "Delete app x?"));
  EXPECT_EQ(tty.out.str(), "Delete app x? [y/N]: ");
}

}  // namespace
}  // namespace vorlik::test
