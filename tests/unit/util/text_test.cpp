/*
 * Tests the string helpers slugify, quote, wrap, codePointCount, padRight, trimSpace, oneLine,
 * humanSize and formatDuration, each against a table of inputs and expected outputs. The tables
 * fix behaviour on empty input, invalid UTF-8 and unit boundaries. Invalid bytes are handled one
 * at a time: quote escapes each one, and codePointCount counts each as one.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <limits>

namespace vorlik::test {
namespace {

using namespace std::chrono_literals;

// Only ASCII letters and digits survive, in lowercase. A run of spaces, dashes or underscores
// becomes one dash, and dashes at the ends are trimmed. Other characters, including tabs and
// non-ASCII letters, vanish without a separator, so "v2.0" gives v20 and "Tab\there" gives
// tabhere.
TEST(Slugify, KeepsLettersAndDigitsAndJoinsSeparators) {
  const std::pair<const char*, const char*> cases[] = {
      {"My App", "my-app"},
      {"  Hello   World  ", "hello-world"},
      {"a--b__c", "a-b-c"},
      {"a - _ b", "a-b"},
      {"-lead", "lead"},
      {"trail-", "trail"},
      {"__x__", "x"},
      {"x!-y", "x-y"},
      {"Caf\xc3\xa9 D\xc3\xa9j\xc3\xa0", "caf-dj"},
      {"Tab\there", "tabhere"},
      {"v2.0 Release", "v20-release"},
      {"\xe6\x97\xa5\xe6\x9c\xac", ""},
      {"!!!", ""},
      {"", ""},
      {" - ", ""},
      {"\xc2\xa0Name\xe2\x80\x83", "name"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(slugify(in), want) << in;
  }
}

TEST(Quote, EscapesLikePercentQ) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", R"("abc")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"'single'", R"("'single'")"},
      // Bytes that are not UTF-8 show as \x escapes, one per byte.
      {"a\xff", R"("a\xff")"},
      {"\xc3", R"("\xc3")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Code points that do not print show as \u or \U escapes.
      {"\xc2\x85", R"("\u0085")"},
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(quote(in), want) << want;
  }
}

// Width counts bytes, not characters. "caf\xc3\xa9 caf\xc3\xa9" is 11 bytes but 9 characters, so
// at width 10 it splits in two. A word longer than the width keeps a line to itself, runs of
// blanks collapse, and each \n starts a new line, so a trailing \n leaves an empty last line.
TEST(Wrap, FillsLinesGreedilyByBytes) {
  std::string word70(70, 'w');
  struct Case {
    std::string text;
    size_t width;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", 66, {""}},
      {word70, 66, {word70}},
      {"ab " + word70 + " cd", 66, {"ab", word70, "cd"}},
      {"a b c", 3, {"a b", "c"}},
      {"aaa bb", 6, {"aaa bb"}},
      {"aaa bb", 5, {"aaa", "bb"}},
      {"  spaced \t out  ", 66, {"spaced out"}},
      {"one two\n\nthree", 66, {"one two", "", "three"}},
      {"end\n", 66, {"end", ""}},
      {"caf\xc3\xa9 caf\xc3\xa9", 10, {"caf\xc3\xa9", "caf\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wrap(c.text, c.width), c.want) << c.text << " @" << c.width;
  }
}

TEST(CodePoints, CountAndPad) {
  const std::pair<std::string, size_t> counts[] = {
      {"", 0},
      {"abc", 3},
      {"\xc3\xa9", 1},
      {"\xe6\x97\xa5\xe6\x9c\xac", 2},
      {"\xf0\x9f\x98\x80", 1},
      {"\xff", 1},
      {"a\xc3", 2},
      {"\xed\xa0\x80", 3},
  };
  // A lone lead byte after a counts as its own code point, giving 2, and an encoded surrogate
  // counts 3.
  for (const auto& [s, n] : counts) {
    EXPECT_EQ(codePointCount(s), n) << s;
  }
  // padRight pads by code points, so a two-byte letter padded to 3 gets two spaces. Longer text is
  // returned whole, never cut.
  EXPECT_EQ(padRight("\xc3\xa9", 3), "\xc3\xa9  ");
  EXPECT_EQ(padRight("abcd", 2), "abcd");
  EXPECT_EQ(padRight("", 2), "  ");
  EXPECT_EQ(padRight("ab", 2), "ab");
}

// Multi-byte Unicode spaces and separators trim as well, but an invalid byte is not a space and
// stays.
TEST(TrimSpace, TrimsAsciiAndUnicodeSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  x  ", "x"},
      {"\t\n\v\f\r x y \r\n", "x y"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},
      {"\xe2\x80\xa8x\xc2\x85", "x"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"x\xff", "x\xff"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(trimSpace(in), want) << in;
  }
}

// Each line break, with the blanks around it, becomes one space. When the text has a break, the
// ends are also trimmed, so " a\r\n\tb  c \n" gives "a b  c". "\r\r" counts as a break.
TEST(OneLine, EachLineBreakWithItsBlanksBecomesOneBlankAndNothingElseMoves) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" a\r\n\tb  c \n", "a b  c"},
      {"<p>\n  x\n</p>", "<p> x </p>"},
      {" \n\t", ""},
      {"\n", ""},
      {"one", "one"},
      // Without a line break the text is exactly as sent, ends and inner blanks included.
      {"one line  with\ttwo blanks", "one line  with\ttwo blanks"},
      {"  Payload  Too Big ", "  Payload  Too Big "},
      {"<title>Payload  Too\n   Big</title>", "<title>Payload  Too Big</title>"},
      {"first\r\rsecond", "first second"},
      {"a \t \r\n \t b\n\nc", "a b c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oneLine(c.in), c.want) << quote(c.in);
  }
}

// Below 1024 the count prints in bytes, KB shows whole numbers, and MB and GB show one decimal.
// 1536 is 1.5 KB and rounds to 2, and 1310720 is 1.25 MB and rounds to 1.2. A unit is used only
// once the value reaches it, so 1048575 prints as 1024 KB.
TEST(HumanSize, Boundaries) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "2 KB"},  // 1.5: an exact tie goes to the even digit
      {2560, "2 KB"},  // 2.5
      {1048575, "1024 KB"},
      {1048576, "1.0 MB"},
      {1310720, "1.2 MB"},  // 1.25
      {12897485, "12.3 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {5368709120, "5.0 GB"},
  };
  for (const auto& [n, want] : cases) {
    EXPECT_EQ(humanSize(n), want) << n;
  }
}

// Once hours or minutes appear, the smaller parts show even when zero, as in 1h0m0s. Under a
// second, the largest of ms, microseconds and ns that fits is used, with a fraction. The int64
// limits cover both ends of the range: the minimum's magnitude is one nanosecond more than the
// maximum's.
TEST(FormatDuration, ReadsInHoursMinutesAndSeconds) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {20min, "20m0s"},
      {1h + 2min + 3s, "1h2m3s"},
      {1h, "1h0m0s"},
      {1500ms, "1.5s"},
      {61s, "1m1s"},
      {0s, "0s"},
      {-1500ms, "-1.5s"},
      {100ms, "100ms"},
      {1500us, "1.5ms"},
      {2us, "2\xc2\xb5s"},
      {999ns, "999ns"},
      {1s + 1ns, "1.000000001s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(formatDuration(d), want) << want;
  }
}

}  // namespace
}  // namespace vorlik::test
